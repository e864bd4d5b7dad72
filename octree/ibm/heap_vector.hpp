// Growable C-heap array of trivially copyable records: the storage of
// triangle lists, node arrays and key sets. Move-only; owns its block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

#include "forest/diagnostics.hpp"
#include "ibm/heap.hpp"

namespace orvex {

template <class T>
class HeapVector {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    HeapVector() = default;
    HeapVector(HeapVector&& o) noexcept
        : data_(std::exchange(o.data_, nullptr)),
          len_(std::exchange(o.len_, 0)),
          cap_(std::exchange(o.cap_, 0)) {}
    HeapVector& operator=(HeapVector&& o) noexcept {
        if (this != &o) {
            c_heap::release(data_);
            data_ = std::exchange(o.data_, nullptr);
            len_ = std::exchange(o.len_, 0);
            cap_ = std::exchange(o.cap_, 0);
        }
        return *this;
    }
    HeapVector(const HeapVector&) = delete;
    HeapVector& operator=(const HeapVector&) = delete;
    ~HeapVector() { c_heap::release(data_); }

    std::size_t size() const { return len_; }
    bool empty() const { return len_ == 0; }
    T* data() { return data_; }
    const T* data() const { return data_; }
    T& operator[](std::size_t i) { return data_[i]; }
    const T& operator[](std::size_t i) const { return data_[i]; }
    T* begin() { return data_; }
    T* end() { return data_ + len_; }
    const T* begin() const { return data_; }
    const T* end() const { return data_ + len_; }

    // Capacity at least n; on failure nothing changes.
    Result<void> reserve(std::size_t n) {
        if (n <= cap_) return {};
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T))
            return std::unexpected(Error::OutOfMemory);
        void* p = c_heap::resize(data_, n * sizeof(T));
        if (p == nullptr) return std::unexpected(Error::OutOfMemory);
        data_ = static_cast<T*>(p);
        cap_ = n;
        return {};
    }

    // Room for k more elements: the capacity at least doubles (16 at first).
    // On failure nothing changes.
    Result<void> reserve_more(std::size_t k) {
        if (cap_ - len_ >= k) return {};
        if (k > std::numeric_limits<std::size_t>::max() - len_)
            return std::unexpected(Error::OutOfMemory);
        std::size_t want = cap_ == 0 ? 16 : cap_ * 2;
        if (want < cap_) want = std::numeric_limits<std::size_t>::max();
        return reserve(want < len_ + k ? len_ + k : want);
    }

    // Appends at the end. On failure nothing changes.
    Result<void> push_back(const T& v) {
        if (auto r = reserve_more(1); !r) return r;
        push_back_unchecked(v);
        return {};
    }

    // Appends where reserve_more has made room.
    void push_back_unchecked(const T& v) { data_[len_++] = v; }

    // Appends an all-zero element, padding included, where reserve_more has
    // made room, and returns it.
    T& push_back_zeroed_unchecked() {
        std::memset(static_cast<void*>(data_ + len_), 0, sizeof(T));
        return data_[len_++];
    }

    // Slot i gets the last element and the length drops by one. i < size().
    void swap_remove(std::size_t i) {
        --len_;
        if (i != len_) data_[i] = data_[len_];
    }

    // Capacity down to the length. When the heap refuses, the larger block is
    // kept: the elements stay valid either way.
    void shrink_to_fit() {
        if (len_ == cap_) return;
        if (len_ == 0) {
            c_heap::release(std::exchange(data_, nullptr));
            cap_ = 0;
            return;
        }
        if (void* p = c_heap::resize(data_, len_ * sizeof(T))) {
            data_ = static_cast<T*>(p);
            cap_ = len_;
        }
    }

    // A new vector with the same elements in the same order.
    Result<HeapVector> copy() const {
        HeapVector out;
        if (auto r = out.reserve(len_); !r) return std::unexpected(r.error());
        if (len_ != 0) std::memcpy(out.data_, data_, len_ * sizeof(T));
        out.len_ = len_;
        return out;
    }

    // Hands the block to the caller, who releases it with c_heap::release.
    T* release() {
        len_ = cap_ = 0;
        return std::exchange(data_, nullptr);
    }

private:
    T* data_ = nullptr;
    std::size_t len_ = 0;
    std::size_t cap_ = 0;
};

}  // namespace orvex
