#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace morcela::test {

// The whole file as bytes ("" when it cannot be read).
inline std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_all(const std::filesystem::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
}

}  // namespace morcela::test
