// Any bytes read as a .ply file: a mesh or io::FormatError, nothing else.
#include "io/format_error.hpp"
#include "io/ply.hpp"

#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto& path = morcela::fuzz::input_file(data, size, ".ply");
    try {
        morcela::io::read_ply(path);
    } catch (const morcela::io::FormatError&) {
    }
    return 0;
}
