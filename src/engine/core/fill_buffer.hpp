#pragma once

// Vectors whose new elements are left uninitialised, for big buffers that a parallel loop
// fills whole: no zeroing pass on one thread before, and the fresh memory is first touched
// by the threads that fill it.

#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace morcela::core {

template <typename T> struct DefaultInitAllocator : std::allocator<T> {
    template <typename U> struct rebind {
        using other = DefaultInitAllocator<U>;
    };
    DefaultInitAllocator() noexcept = default;
    template <typename U> DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}

    // resize(n) default-initialises: trivial types keep whatever the memory holds.
    template <typename U> void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args> void construct(U* p, Args&&... args) {
        std::allocator_traits<std::allocator<T>>::construct(static_cast<std::allocator<T>&>(*this), p,
                                                            std::forward<Args>(args)...);
    }
};

// Every element must be written before it is read.
template <typename T> using FillBuffer = std::vector<T, DefaultInitAllocator<T>>;

}  // namespace morcela::core
