// Held views of buffer exporters (numpy arrays).
#pragma once

#include <Python.h>

#include <cstring>

namespace bodynodes {

// One Py_buffer, released when the Buffer goes away. While held, the exporter
// can neither be resized nor freed.
class Buffer {
public:
    Buffer() noexcept = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer() {
        if (held_) PyBuffer_Release(&view_);
    }

    // Requests a view of `obj` with PyBUF_* `flags`; on false the exporter's
    // exception is pending. A Buffer is acquired at most once.
    bool acquire(PyObject* obj, int flags) noexcept {
        held_ = PyObject_GetBuffer(obj, &view_, flags) == 0;
        return held_;
    }

    const Py_buffer& view() const noexcept { return view_; }
    bool c_contiguous() const noexcept { return PyBuffer_IsContiguous(&view_, 'C') != 0; }
    // Whether the items are one of the native-order struct codes in `codes`
    // (e.g. "ql"); needs a view acquired with PyBUF_FORMAT.
    bool has_format(const char* codes) const noexcept {
        const char* f = view_.format;
        if (f == nullptr) return false;
        if (f[0] == '<' || f[0] == '=' || f[0] == '@') ++f;
        return f[0] != '\0' && f[1] == '\0' && std::strchr(codes, f[0]) != nullptr;
    }
    template <class T>
    T* data() const noexcept {
        return static_cast<T*>(view_.buf);
    }

private:
    Py_buffer view_{};
    bool held_ = false;
};

}  // namespace bodynodes
