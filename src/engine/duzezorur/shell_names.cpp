/*
 * Builds the name of a hollowed body from its input's stem and wall thickness, and recognises such
 * names again. free_shell_name writes the suffix that the two tests look for, so a change to its
 * form has to be made in all three.
 */
#include "duzezorur/shell_names.hpp"

#include "core/text_format.hpp"

#include <cctype>
#include <cstdio>
#include <regex>
#include <system_error>

namespace morcela::duzezorur {

namespace fs = std::filesystem;

// 28 goes from "28.00" to "28" and comes out as "28.0mm"; 6.5 gives "6.5mm". Thicknesses equal
// after rounding share a label and differ by number only.
std::string thickness_label(double thickness_mm) {
    char buffer[64];
    {
        core::ClassicNumbers classic;
        std::snprintf(buffer, sizeof buffer, "%.2f", thickness_mm);
    }
    std::string text = buffer;
    if (text.find('.') != std::string::npos) {
        while (!text.empty() && text.back() == '0') text.pop_back();
        if (!text.empty() && text.back() == '.') text.pop_back();
    }
    if (text.find('.') == std::string::npos) text += ".0";
    return text + "mm";
}

fs::path free_shell_name(const fs::path& folder, const fs::path& input, double thickness_mm,
                         const std::string& extension) {
    const std::string base = input.stem().string() + "+She_" + thickness_label(thickness_mm);
    std::error_code ec;
    fs::path candidate = folder / (base + extension);
    // symlink_status also counts a link with a missing target as taken.
    for (int n = 2; fs::exists(fs::symlink_status(candidate, ec)); ++n) {
        char number[16];
        std::snprintf(number, sizeof number, "_%02d", n);
        candidate = folder / (base + number + extension);
    }
    return candidate;
}

bool stem_ends_shelled(const fs::path& path) {
    static const std::regex pattern(R"(\+she_[0-9]+(\.[0-9]+)?mm(_[0-9]{2})?$)", std::regex::icase);
    return std::regex_search(path.stem().string(), pattern);
}

bool looks_shelled(const fs::path& path) {
    try {
        std::string stem = path.stem().string();
        for (char& c : stem) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // The search goes on after a match without a digit, so "a+She_x+She_28" still counts.
        for (std::size_t at = stem.find("+she_"); at != std::string::npos; at = stem.find("+she_", at + 1))
            if (at + 5 < stem.size() && std::isdigit(static_cast<unsigned char>(stem[at + 5]))) return true;
        return false;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace morcela::duzezorur
