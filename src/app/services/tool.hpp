#pragma once

// What the window asks of each of its tools that opens a bar or a panel over the view.

namespace morcela::services {

class Tool {
public:
    virtual ~Tool() = default;

    // Its bar, panel or session is open.
    [[nodiscard]] virtual bool is_open() const = 0;
    // Whether it may close because another tool opens: a tool holding unsaved work asks the
    // user here. False keeps it open, and the tool that was opening does not open.
    [[nodiscard]] virtual bool can_close() { return true; }
    // Closes it because another tool opens (once can_close agreed).
    virtual void close_tool() = 0;
};

}  // namespace morcela::services
