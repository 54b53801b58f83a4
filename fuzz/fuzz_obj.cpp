// Any bytes read as a .obj file: a mesh or io::FormatError, nothing else.
#include "io/format_error.hpp"
#include "io/obj.hpp"

#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto& path = morcela::fuzz::input_file(data, size, ".obj");
    try {
        morcela::io::read_obj(path);
    } catch (const morcela::io::FormatError&) {
    }
    return 0;
}
