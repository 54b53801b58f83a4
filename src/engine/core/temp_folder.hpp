#pragma once

// A private temporary folder (mkdtemp: a fresh name, mode 0700) removed with its content when
// the object goes.

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include <stdlib.h>

namespace morcela::core {

struct TempFolder {
    // Under the system's temporary folder, named prefix followed by six random characters.
    // Throws std::runtime_error when it cannot be made.
    explicit TempFolder(const std::string& prefix) {
        std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("cannot create a temporary folder: " + std::string(std::strerror(errno)));
        path = pattern;
    }
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    std::filesystem::path path;
};

}  // namespace morcela::core
