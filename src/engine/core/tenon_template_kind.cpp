/*
 * Maps template kinds to their words and back; the reverse lookup compares with the forward one,
 * so the two directions cannot disagree.
 */
#include "core/tenon_template_kind.hpp"

namespace morcela::core {

const char* tenon_template_kind_text(TenonTemplateKind kind) {
    return kind == TenonTemplateKind::custom ? "custom" : "pyramide";
}

std::optional<TenonTemplateKind> tenon_template_kind_from_text(std::string_view text) {
    for (const TenonTemplateKind kind : {TenonTemplateKind::pyramide, TenonTemplateKind::custom})
        if (text == tenon_template_kind_text(kind)) return kind;
    return std::nullopt;
}

}  // namespace morcela::core
