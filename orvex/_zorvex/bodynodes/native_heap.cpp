/*
 * Routes numpy's data allocations to c_heap through a handler wrapped in a capsule.
 * init_native_heap makes the capsule once; enter_native_heap installs it and returns the handler
 * it replaced, which leave_native_heap has to be given back. ModuleCall keeps a shared nesting
 * depth, so the kept blocks age once per outermost call.
 */
#include "native_heap.hpp"

#include <cstring>

#define BODYNODES_LOADS_NUMPY
#include "numpy_api.hpp"

namespace bodynodes {
namespace {

namespace c_heap = orvex::c_heap;

// numpy asks for at least one byte; c_heap refuses zero, so a zero would read as
// a failure.
void* allocate(void*, std::size_t bytes) { return c_heap::allocate(bytes == 0 ? 1 : bytes); }

void* allocate_zeroed(void*, std::size_t count, std::size_t size) {
    std::size_t bytes = 0;
    // A product past the size range, such as 2^62 items of 8 bytes, fails here instead of wrapping
    // to a block too small.
    if (__builtin_mul_overflow(count, size, &bytes)) return nullptr;
    void* p = c_heap::allocate(bytes == 0 ? 1 : bytes);
    if (p != nullptr) std::memset(p, 0, bytes);  // a reused block holds old bytes
    return p;
}

void* resize(void*, void* p, std::size_t bytes) {
    return c_heap::resize(p, bytes == 0 ? 1 : bytes);
}

void release(void*, void* p, std::size_t) { c_heap::release(p); }

PyDataMem_Handler g_handler = {
    "orvex_c_heap", 1, {nullptr, allocate, allocate_zeroed, resize, release}};

StaticRef g_capsule;

int g_call_depth = 0;  // guarded by the interpreter lock

}  // namespace

bool init_native_heap() {
    if (_import_array() < 0) return false;
    g_capsule = Ref::steal(PyCapsule_New(&g_handler, "mem_handler", nullptr));
    if (!g_capsule) return false;
    c_heap::keep_released_blocks();
    return true;
}

ModuleCall::ModuleCall() noexcept { ++g_call_depth; }

ModuleCall::~ModuleCall() {
    if (--g_call_depth == 0) c_heap::age_released_blocks();
}

Ref enter_native_heap() { return Ref::steal(PyDataMem_SetHandler(g_capsule.get())); }

bool leave_native_heap(PyObject* previous) {
    // Set aside because the handler call should not run with an exception pending; if that call
    // fails, its own exception replaces this one.
    PyObject* pending = PyErr_GetRaisedException();
    Ref replaced = Ref::steal(PyDataMem_SetHandler(previous));
    if (!replaced) {
        Py_XDECREF(pending);
        return false;
    }
    PyErr_SetRaisedException(pending);
    return true;
}

}  // namespace bodynodes
