// Any bytes read as a sidecar .npz of a mesh of up to a million faces: its arrays or
// core::NpyError, nothing else.
#include "core/npz.hpp"

#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto& path = morcela::fuzz::input_file(data, size, ".npz");
    morcela::core::NpzExpect expect;
    expect.max_elements = 1'000'000;
    try {
        morcela::core::read_npz(path, expect);
    } catch (const morcela::core::NpyError&) {
    }
    return 0;
}
