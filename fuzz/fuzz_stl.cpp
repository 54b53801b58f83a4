// Any bytes read as a .stl file: a mesh or io::FormatError, nothing else.
#include "io/format_error.hpp"
#include "io/stl.hpp"

#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto& path = morcela::fuzz::input_file(data, size, ".stl");
    try {
        morcela::io::read_stl(path);
    } catch (const morcela::io::FormatError&) {
    }
    return 0;
}
