#pragma once

// The program's own exceptions. An InputError is a refusal of something the user gave
// (a file, a value) and is shown to the user with its file; an InternalError is a failure
// of the program's own computation. Library and standard exceptions are never wrapped
// where they are caught and logged anyway.

#include <filesystem>
#include <stdexcept>
#include <string>

namespace morcela {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class InputError : public Error {
public:
    explicit InputError(const std::string& message) : Error(message), reason_(message) {}
    // what() is "<reason>" when file is empty, else "<file>: <reason>".
    InputError(std::filesystem::path file, const std::string& reason)
        : Error(file.empty() ? reason : file.string() + ": " + reason), file_(std::move(file)), reason_(reason) {}

    // The same with a message worded otherwise.
    InputError(std::filesystem::path file, const std::string& reason, const std::string& message)
        : Error(message), file_(std::move(file)), reason_(reason) {}

    // The file the input came from; empty when it did not come from a file.
    const std::filesystem::path& file() const noexcept { return file_; }
    // The message without the file.
    const std::string& reason() const noexcept { return reason_; }

private:
    std::filesystem::path file_;
    std::string reason_;
};

class InternalError : public Error {
public:
    using Error::Error;
};

}  // namespace morcela
