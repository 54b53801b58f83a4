// Any bytes as the slicer's result.json of a run: a result whose times and weights are finite and
// not negative, or a refused run (SlicingError, or another reading error), never a crash.
#include "quotation/slicer_bridge.hpp"
#include "quotation/slicer_profile.hpp"

#include "fuzz_slicer_run.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto& run = morcela::fuzz::run_folder();
    morcela::fuzz::write_file(run / "result.json", data, size);
    morcela::fuzz::read_run(run);
    return 0;
}
