// numpy arrays whose data lives on the native library's heap (c_heap), so that
// a record array reuses the pages a released one touched (the native build
// array, the organised array of a body that went away) instead of fresh ones
// the kernel must zero.
#pragma once

#include <Python.h>

#include <cstddef>
#include <limits>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "base/heap_array.hpp"
#include "ref.hpp"

namespace bodynodes {

// Loads numpy's C interface, makes the allocator and has c_heap keep released
// large blocks for the next arrays. At initialisation, after numpy is
// imported; false with an exception set.
bool init_native_heap();

// One call of a module function, for as long as it lives: when the outermost
// call ends, the kept blocks age (c_heap::age_released_blocks), so that a
// block no array took within the next two calls goes back to the system. Made
// and destroyed with the interpreter lock held.
class ModuleCall {
public:
    ModuleCall() noexcept;
    ModuleCall(const ModuleCall&) = delete;
    ModuleCall& operator=(const ModuleCall&) = delete;
    ~ModuleCall();
};

// Makes numpy allocate from c_heap in the calling thread's context until
// leave_native_heap: returns the allocator it replaces, null with an exception set.
Ref enter_native_heap();
// Puts `previous` back. Keeps a pending exception; false with an exception
// set when the context could not be changed.
bool leave_native_heap(PyObject* previous);

// An allocator over c_heap for the module's working vectors of one entry per
// node: they too take kept blocks and leave theirs to the next arrays. Throws
// std::bad_alloc when c_heap refuses (a module call turns it into MemoryError).
template <class T>
struct HeapAllocator {
    using value_type = T;
    HeapAllocator() noexcept = default;
    template <class U>
    HeapAllocator(const HeapAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_alloc();
        void* p = orvex::c_heap::allocate(n * sizeof(T));
        if (p == nullptr) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t) noexcept { orvex::c_heap::release(p); }
    friend bool operator==(const HeapAllocator&, const HeapAllocator&) noexcept { return true; }
};

template <class T>
using HeapVector = std::vector<T, HeapAllocator<T>>;

// The same for n entries left unwritten, for threads to touch first.
template <class T>
struct HeapDelete {
    void operator()(T* p) const noexcept { orvex::c_heap::release(p); }
};
template <class T>
using HeapBuffer = std::unique_ptr<T[], HeapDelete<T>>;
template <class T>
HeapBuffer<T> new_heap_buffer(std::size_t n) {
    return HeapBuffer<T>(HeapAllocator<T>().allocate(n == 0 ? 1 : n));
}

// make() with the arrays it allocates on c_heap. An array keeps its allocator
// for life: numpy releases it to c_heap, from any thread, and its resize and
// copies behave as for any other array.
template <class Make>
Ref on_native_heap(Make&& make) {
    Ref previous = enter_native_heap();
    if (!previous) return {};
    Ref made = std::forward<Make>(make)();
    if (!leave_native_heap(previous.get())) return {};
    return made;
}

}  // namespace bodynodes
