/*
 * Reads optional fields of a JSON record, testing each value's type before converting it, so a
 * missing or wrongly typed field gives the fallback (or false) instead of a conversion error.
 */
#include "surfacic/box_record.hpp"

#include <cmath>

namespace morcela::surfacic {

namespace {

// Strings and containers are tested for emptiness alone, so "0" and "false" are true while "", []
// and {} are false; null ends at the last line as false.
bool json_truthy(const nlohmann::ordered_json& value) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value.get<double>() != 0.0;
    if (value.is_string() || value.is_array() || value.is_object()) return !value.empty();
    return false;
}

}  // namespace

std::string box_name(const nlohmann::ordered_json& cube, const std::string& fallback) {
    if (!cube.is_object()) return fallback;
    const auto it = cube.find("name");
    return it != cube.end() && it->is_string() ? it->get<std::string>() : fallback;
}

Xyz box_vector(const nlohmann::ordered_json& cube, const char* key, const Xyz& fallback) {
    if (!cube.is_object()) return fallback;
    const auto it = cube.find(key);
    if (it == cube.end() || !it->is_array() || it->size() != 3) return fallback;
    Xyz out{};
    for (std::size_t k = 0; k < 3; ++k) {
        // One bad component rejects the whole vector, so a mix of read and fallback values cannot
        // come out.
        if (!(*it)[k].is_number()) return fallback;
        out[k] = (*it)[k].get<double>();
        if (!std::isfinite(out[k])) return fallback;
    }
    return out;
}

bool has_neighbor(const nlohmann::ordered_json& cube, const std::string& face_name) {
    if (!cube.is_object()) return false;
    const auto it = cube.find("neighbors");
    if (it == cube.end() || !it->is_object()) return false;
    const auto entry = it->find(face_name);
    return entry != it->end() && json_truthy(*entry);
}

}  // namespace morcela::surfacic
