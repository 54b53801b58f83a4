#pragma once

// The window's tools, one object of each, found by type. A tool class names its slot with
// `static constexpr services::ToolId ID`; the registry does not own the tools (each is a child
// of the window or held by it) and reads null for one not made yet or already deleted.

#include "services/tool_id.hpp"

#include <QObject>
#include <QPointer>

#include <array>
#include <cstddef>

namespace morcela::services {

class ToolRegistry {
public:
    // Records tool in its slot, in place of any earlier one.
    template <class T>
    T* add(T* tool) {
        slots_[index(T::ID)] = tool;
        return tool;
    }

    template <class T>
    T* get() const {
        return static_cast<T*>(slots_[index(T::ID)].data());
    }

private:
    static constexpr std::size_t index(ToolId tool) { return static_cast<std::size_t>(tool); }

    std::array<QPointer<QObject>, TOOL_COUNT> slots_;
};

}  // namespace morcela::services
