#pragma once

// Reading the fields of a box record (cube_to_dict form) that the Split's modules share.

#include "surfacic/contour_set.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace morcela::surfacic {

// The record's "name", or fallback when it has none (or not as text).
std::string box_name(const nlohmann::ordered_json& cube, const std::string& fallback = "?");

// Three finite numbers under key ("center", "size"), else fallback.
Xyz box_vector(const nlohmann::ordered_json& cube, const char* key, const Xyz& fallback);

// Whether the record's "neighbors" entry for the face is truthy (a box name, true, non-zero).
bool has_neighbor(const nlohmann::ordered_json& cube, const std::string& face_name);

}  // namespace morcela::surfacic
