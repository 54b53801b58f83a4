#pragma once

// The window's tools, one object of each, owned here and found by type or by ToolId. A tool
// class names its slot with `static constexpr services::ToolId ID`. The tools are deleted in
// the reverse order of their arrival, when the registry ends; one deleted before (a child of
// the window, say) is simply gone. A slot reads null for a tool not made yet, already
// deleted, or standing in for another type.

#include "services/tool.hpp"
#include "services/tool_id.hpp"

#include <QObject>
#include <QPointer>

#include <algorithm>
#include <array>
#include <cstddef>
#include <type_traits>
#include <utility>
#include <vector>

namespace morcela::services {

class ToolRegistry {
    struct Slot;

public:
    // Gives the slot back to its own tool when it ends.
    class [[nodiscard]] StandIn {
    public:
        explicit StandIn(Slot& slot) : slot_(&slot) {}
        StandIn(StandIn&& other) noexcept : slot_(std::exchange(other.slot_, nullptr)) {}
        StandIn(const StandIn&) = delete;
        StandIn& operator=(const StandIn&) = delete;
        StandIn& operator=(StandIn&&) = delete;
        ~StandIn() {
            if (slot_) slot_->show_own();
        }

    private:
        Slot* slot_;
    };

    ToolRegistry() = default;
    ToolRegistry(const ToolRegistry&) = delete;
    ToolRegistry& operator=(const ToolRegistry&) = delete;
    ~ToolRegistry() { clear(); }

    // Makes the tool of T's slot, owned here, in place of any earlier one (deleted).
    template <class T, class... Args>
    T& make(Args&&... args) {
        return *adopt(new T(std::forward<Args>(args)...));
    }

    // Takes tool, made elsewhere, into its slot: owned here from now on, in place of any
    // earlier one (deleted). Null empties the slot.
    template <class T>
    T* adopt(T* tool) {
        const ToolId id = T::ID;
        Slot& slot = slots_[index(id)];
        QObject* earlier = slot.own.data();
        slot.own = tool;
        slot.own_tool = as_tool(tool);
        slot.show_own();
        std::erase(arrivals_, id);
        if (tool) arrivals_.push_back(id);
        if (earlier && earlier != tool) delete earlier;
        return tool;
    }

    // tool answers for T's slot until the returned guard ends; the slot's own tool is kept.
    template <class T>
    StandIn stand_in(T* tool) {
        Slot& slot = slots_[index(T::ID)];
        slot.shown = tool;
        slot.shown_tool = as_tool(tool);
        return StandIn(slot);
    }

    template <class T>
    T* get() const {
        return dynamic_cast<T*>(slots_[index(T::ID)].shown.data());
    }

    // The tool of a slot through the interface every bar and session tool answers; null for
    // none.
    Tool* tool(ToolId id) const {
        const Slot& slot = slots_[index(id)];
        return slot.shown ? slot.shown_tool : nullptr;
    }

    // Deletes the tools, the last arrived first.
    void clear() {
        while (!arrivals_.empty()) {
            Slot& slot = slots_[index(arrivals_.back())];
            arrivals_.pop_back();
            QObject* tool = slot.own.data();
            slot = Slot{};
            delete tool;
        }
    }

private:
    struct Slot {
        QPointer<QObject> own;
        Tool* own_tool = nullptr;
        QPointer<QObject> shown;
        Tool* shown_tool = nullptr;

        void show_own() {
            shown = own;
            shown_tool = own_tool;
        }
    };

    template <class T>
    static Tool* as_tool(T* tool) {
        if constexpr (std::is_base_of_v<Tool, T>)
            return tool;
        else
            return nullptr;
    }

    static constexpr std::size_t index(ToolId tool) { return static_cast<std::size_t>(tool); }

    std::array<Slot, TOOL_COUNT> slots_;
    std::vector<ToolId> arrivals_;
};

}  // namespace morcela::services
