#pragma once

// The tenon template a Split or a plane cut places: the built-in pyramid or the user's STL.

#include <optional>
#include <string_view>

namespace morcela::core {

enum class TenonTemplateKind { pyramide, custom };

// "pyramide" or "custom": the project file's text.
const char* tenon_template_kind_text(TenonTemplateKind kind);
// The kind a text names; none for any other text.
std::optional<TenonTemplateKind> tenon_template_kind_from_text(std::string_view text);

}  // namespace morcela::core
