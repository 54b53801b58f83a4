#pragma once

// A slicer's run folder of this process's own, and what reading one must give.

#include "core/json_io.hpp"
#include "quotation/slicer_bridge.hpp"
#include "quotation/slicer_profile.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace morcela::fuzz {

inline const std::filesystem::path& run_folder() {
    static const std::filesystem::path dir = [] {
        const auto path = std::filesystem::temp_directory_path() / ("morcela_fuzz_" + std::to_string(::getpid()) + "_run");
        std::filesystem::create_directories(path);
        return path;
    }();
    return dir;
}

inline void write_file(const std::filesystem::path& path, const std::uint8_t* data, std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// Reads the run as the slicing queue does: complete or not, then its figures and their block.
inline void read_run(const std::filesystem::path& run) {
    namespace q = morcela::quotation;
    q::result_complete(run, false);
    q::result_complete(run, true);
    q::SliceResult r;
    try {
        r = q::read_slice_result(run, 1.75, 0, q::Platform::Linux);
    } catch (const q::SlicingError&) {
        return;
    } catch (const std::runtime_error&) {
        return;
    }
    const auto sound = [](double v) { return std::isfinite(v) && v >= 0.0; };
    if (!sound(r.time_s) || !sound(r.filament_g)) std::abort();
    for (const q::SlicePlate& p : r.plates)
        if (!sound(p.time_s) || !sound(p.filament_g) || p.index < 1) std::abort();
    morcela::core::dump_json_text(q::slice_result_to_json(r));
}

}  // namespace morcela::fuzz
