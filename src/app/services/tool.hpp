#pragma once

// What the window asks of each of its tools that opens a bar or a panel over the view.

namespace morcela::services {

class Tool {
public:
    virtual ~Tool() = default;

    // Its bar, panel or session is open.
    [[nodiscard]] virtual bool is_open() const = 0;
    // Closes it because another tool opens.
    virtual void close_tool() = 0;
};

}  // namespace morcela::services
