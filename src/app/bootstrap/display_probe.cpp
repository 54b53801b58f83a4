/*
 * Decides before Qt starts whether a window could open, and words the reason when it could not.
 * display_problem() reads the platform and display variables through env, settles the cases that
 * the variables decide alone, and calls x_probe only when an X display has to be reached. The
 * overload without arguments supplies the process environment and xcb_accepts(). On systems other
 * than Linux it reports no problem.
 */
#include "bootstrap/display_probe.hpp"

#include <cstdlib>
#include <dlfcn.h>
#include <string_view>

namespace morcela::bootstrap {

namespace {

// The first platform named by QT_QPA_PLATFORM ("xcb;offscreen" tries xcb first), without
// its options ("offscreen:fontconfig").
std::string first_platform(const std::string& value) {
    const std::string first = value.substr(0, value.find(';'));
    return first.substr(0, first.find(':'));
}

bool needs_no_display(std::string_view platform) {
    for (std::string_view name : {"offscreen", "minimal", "minimalegl", "vnc", "eglfs", "linuxfb", "vkkhrdisplay"})
        if (platform == name) return true;
    return false;
}

bool xcb_accepts(const std::string& display) {
    void* lib = ::dlopen("libxcb.so.1", RTLD_LAZY | RTLD_LOCAL);
    if (!lib) return true;  // cannot ask: let Qt try
    using Connect = void* (*)(const char*, int*);
    using HasError = int (*)(void*);
    using Disconnect = void (*)(void*);
    // Looked up by name, so the program needs no link to libxcb. If one of the three is missing,
    // the answer stays true and Qt decides.
    auto connect = reinterpret_cast<Connect>(::dlsym(lib, "xcb_connect"));
    auto has_error = reinterpret_cast<HasError>(::dlsym(lib, "xcb_connection_has_error"));
    auto disconnect = reinterpret_cast<Disconnect>(::dlsym(lib, "xcb_disconnect"));
    bool ok = true;
    if (connect && has_error && disconnect) {
        void* connection = connect(display.c_str(), nullptr);
        ok = connection && has_error(connection) == 0;
        if (connection) disconnect(connection);  // also frees a failed connection
    }
    ::dlclose(lib);
    return ok;
}

}  // namespace

std::optional<std::string> display_problem(const EnvRead& env, const XProbe& x_probe) {
#if defined(__linux__)
    const std::string platform = first_platform(env("QT_QPA_PLATFORM"));
    if (needs_no_display(platform)) return std::nullopt;
    const std::string wayland = env("WAYLAND_DISPLAY");
    const std::string x11 = env("DISPLAY");
    // A prefix test, so "wayland-egl" counts too. Only the variable is checked here; the
    // compositor is not contacted.
    if (platform.rfind("wayland", 0) == 0) {
        if (wayland.empty()) return "QT_QPA_PLATFORM asks for Wayland but WAYLAND_DISPLAY is not set";
        return std::nullopt;
    }
    if (x11.empty()) {
        // With no platform requested, a Wayland session is enough. With QT_QPA_PLATFORM=xcb the
        // same session does not help, and the missing DISPLAY is reported.
        if (platform.empty() && !wayland.empty()) return std::nullopt;
        return "DISPLAY is not set";
    }
    if (!x_probe(x11)) return "the X display \"" + x11 + "\" cannot be opened";
    return std::nullopt;
#else
    (void)env;
    (void)x_probe;
    return std::nullopt;
#endif
}

std::optional<std::string> display_problem() {
    return display_problem(
        [](const char* name) {
            const char* value = std::getenv(name);
            return std::string(value ? value : "");
        },
        xcb_accepts);
}

std::string no_display_message(const std::string& reason) {
    return "morcela: no display found (" + reason +
           "): the window cannot open. Start Morcela in a desktop session, or over SSH with X forwarding (ssh -X).";
}

}  // namespace morcela::bootstrap
