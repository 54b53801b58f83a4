// Any bytes read as a 3MF package: a working PLY, a ThreeMfError, or a refusal of the paint
// table write, nothing else; the plate list and the size scan never throw.
#include "io/three_mf.hpp"
#include "threemf/import_3mf.hpp"

#include "fuzz_input.hpp"

#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace fs = std::filesystem;
    const auto& path = morcela::fuzz::input_file(data, size, ".3mf");
    static const fs::path out = fs::temp_directory_path() / ("morcela_fuzz_3mf_" + std::to_string(::getpid()));
    morcela::io::list_3mf_plates(path);
    morcela::io::estimate_3mf_dims(path);
    morcela::io::has_painted_colors(path);
    morcela::threemf::ImportOptions options;
    options.paint_table_dir = out;
    // What a package places is bounded before it is built: a fan-out of components is refused
    // here, under the fuzzer's memory limit, as on a small machine.
    options.memory_budget_bytes = std::uint64_t{512} << 20;
    try {
        morcela::threemf::convert_3mf_to_ply_colored(path, out / "model.ply", options);
    } catch (const morcela::InputError&) {
    }
    return 0;
}
