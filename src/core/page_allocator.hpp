// An allocator for the large arrays of a run: blocks of a megabyte or more are pages of their
// own, handed back to the system when freed, so a run's memory falls as soon as a piece's
// records have been merged.
// Shared by the module and the engine: a change here must pass both the module's suite and the
// engine agreement test.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

#include "core/platform.hpp"

namespace mutcontextor {

template <class T>
struct PageAllocator {
    using value_type = T;
    static constexpr std::size_t mapped_from = std::size_t{1} << 20;

    PageAllocator() noexcept = default;
    template <class U>
    PageAllocator(const PageAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        const std::size_t bytes = n * sizeof(T);
        if (!platform::maps_pages || bytes < mapped_from) return std::allocator<T>().allocate(n);
        void* pages = platform::map_pages(bytes);
        if (pages == nullptr) throw std::bad_alloc();
        return static_cast<T*>(pages);
    }

    void deallocate(T* pointer, std::size_t n) noexcept {
        const std::size_t bytes = n * sizeof(T);
        if (!platform::maps_pages || bytes < mapped_from) return std::allocator<T>().deallocate(pointer, n);
        platform::unmap_pages(pointer, bytes);
    }

    template <class U>
    bool operator==(const PageAllocator<U>&) const noexcept { return true; }
};

// A PageAllocator whose containers leave new elements of a trivial type uninitialised, as
// `new T` does: for arrays resized once and then filled element by element, whose pages are
// touched only as they are filled, not all at once to be cleared.
template <class T>
struct FillLaterAllocator : PageAllocator<T> {
    FillLaterAllocator() noexcept = default;
    template <class U>
    FillLaterAllocator(const FillLaterAllocator<U>&) noexcept {}

    template <class U, class... Arguments>
    void construct(U* pointer, Arguments&&... arguments) {
        if constexpr (sizeof...(Arguments) == 0) ::new (static_cast<void*>(pointer)) U;
        else ::new (static_cast<void*>(pointer)) U(std::forward<Arguments>(arguments)...);
    }
};

}  // namespace mutcontextor
