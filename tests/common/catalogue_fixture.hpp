#pragma once

// Test helpers for message catalogues: compiling .po texts with msgfmt; LogCapture
// comes along for the tests that read the log.

#include "log_capture.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace morcela::test {

// Runs a program found on PATH with arguments; its exit code, or -1 when it could not start.
// A quiet run sends the program's standard output to /dev/null.
inline int run_program(const std::vector<std::string>& args, bool quiet = false) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) < 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline bool msgfmt_available() {
    static const bool available = run_program({"msgfmt", "--version"}, true) == 0;
    return available;
}

// The header of a UTF-8 .po file with the given plural rule.
inline std::string po_header(const std::string& plural_forms = "nplurals=2; plural=(n != 1);") {
    return "msgid \"\"\nmsgstr \"\"\n"
           "\"Project-Id-Version: test\\n\"\n"
           "\"PO-Revision-Date: 2026-01-01 00:00+0000\\n\"\n"
           "\"Last-Translator: test\\n\"\n"
           "\"Language-Team: test\\n\"\n"
           "\"Language: xx\\n\"\n"
           "\"MIME-Version: 1.0\\n\"\n"
           "\"Content-Type: text/plain; charset=UTF-8\\n\"\n"
           "\"Content-Transfer-Encoding: 8bit\\n\"\n"
           "\"Plural-Forms: " + plural_forms + "\\n\"\n\n";
}

// Writes po_text to <locale>/<lang>/LC_MESSAGES/morcela.po and compiles it beside it
// as morcela.mo; the .mo path, or nullopt when msgfmt failed.
inline std::optional<std::filesystem::path> compile_catalogue(const std::filesystem::path& locale,
                                                              const std::string& lang, const std::string& po_text) {
    const auto dir = locale / lang / "LC_MESSAGES";
    std::filesystem::create_directories(dir);
    const auto po = dir / "morcela.po";
    const auto mo = dir / "morcela.mo";
    std::ofstream(po, std::ios::binary) << po_text;
    if (run_program({"msgfmt", "--check", "-o", mo.string(), po.string()}) != 0) return std::nullopt;
    return mo;
}

inline std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace morcela::test
