#pragma once

// The readers take a path: each input goes to a file of this process's own first.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace morcela::fuzz {

// The input written to a file named with suffix, its path.
inline const std::filesystem::path& input_file(const std::uint8_t* data, std::size_t size, const char* suffix) {
    static const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("morcela_fuzz_" + std::to_string(::getpid()) + suffix);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    return path;
}

}  // namespace morcela::fuzz
