// Any bytes as the sliced 3MF of a run without result.json: its slice information and settings
// give a result whose times and weights are finite and not negative, or the run is refused,
// never a crash.
#include "quotation/slicer_bridge.hpp"
#include "quotation/slicer_profile.hpp"

#include "fuzz_slicer_run.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto& run = morcela::fuzz::run_folder();
    std::filesystem::remove(run / "result.json");
    morcela::fuzz::write_file(run / "piece.gcode.3mf", data, size);
    morcela::fuzz::read_run(run);
    return 0;
}
