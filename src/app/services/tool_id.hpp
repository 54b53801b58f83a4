#pragma once

// The tools of the main window, named once: the window holds one object of each, and a tool
// names itself or another by this enum when it asks the window to close, open or place one.

#include <cstddef>
#include <string_view>

namespace morcela::services {

enum class ToolId {
    Rotate,
    Scale,
    Hollow,  // DuzeZorur, the Auto-Shell bar
    CutByPlane,
    Analysis,
    Simplify,
    Repair,
    Optimize,
    Extract,
    Colorize,
    PreSplit,  // the grid of cut planes before the Split
    Explode,   // the Split's results
};

inline constexpr std::size_t TOOL_COUNT = static_cast<std::size_t>(ToolId::Explode) + 1;

// The tool's short name, for log lines.
constexpr std::string_view tool_key(ToolId tool) {
    switch (tool) {
        case ToolId::Rotate: return "rotate";
        case ToolId::Scale: return "scale";
        case ToolId::Hollow: return "duzezorur";
        case ToolId::CutByPlane: return "cut";
        case ToolId::Analysis: return "analysis";
        case ToolId::Simplify: return "simplify";
        case ToolId::Repair: return "repair";
        case ToolId::Optimize: return "optimize";
        case ToolId::Extract: return "extract";
        case ToolId::Colorize: return "colorize";
        case ToolId::PreSplit: return "presplit";
        case ToolId::Explode: return "explode";
    }
    return "tool";
}

// A tool that runs a selection session and has a checkable action in the Prepare menu. Made
// only from such a tool's id: any other id is a build error.
class SessionTool {
public:
    consteval SessionTool(ToolId tool) : tool_(tool) {  // NOLINT(google-explicit-constructor)
        if (tool != ToolId::Extract && tool != ToolId::Colorize) throw "this tool has no selection session";
    }
    constexpr ToolId id() const { return tool_; }

private:
    ToolId tool_;
};

}  // namespace morcela::services
