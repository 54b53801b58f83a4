#pragma once

// The window's tools, one object of each, found by type or by ToolId. A tool class names its
// slot with `static constexpr services::ToolId ID`; the registry does not own the tools (each
// is a child of the window or held by it) and reads null for one not made yet, already
// deleted, or standing in for another type.

#include "services/tool.hpp"
#include "services/tool_id.hpp"

#include <QObject>
#include <QPointer>

#include <array>
#include <cstddef>
#include <type_traits>

namespace morcela::services {

class ToolRegistry {
public:
    // Records tool in its slot, in place of any earlier one.
    template <class T>
    T* add(T* tool) {
        Slot& slot = slots_[index(T::ID)];
        slot.object = tool;
        if constexpr (std::is_base_of_v<Tool, T>)
            slot.tool = tool;
        else
            slot.tool = nullptr;
        return tool;
    }

    template <class T>
    T* get() const {
        return dynamic_cast<T*>(slots_[index(T::ID)].object.data());
    }

    // The tool of a slot through the interface every bar tool answers; null for none.
    Tool* tool(ToolId id) const {
        const Slot& slot = slots_[index(id)];
        return slot.object ? slot.tool : nullptr;
    }

private:
    struct Slot {
        QPointer<QObject> object;
        Tool* tool = nullptr;
    };

    static constexpr std::size_t index(ToolId tool) { return static_cast<std::size_t>(tool); }

    std::array<Slot, TOOL_COUNT> slots_;
};

}  // namespace morcela::services
