/*
 * Formats diagnostic text and writes it to fd 2, one message per Diagnostic object. Every
 * formatter ends in put(), which fills buf_ and calls flush() when more bytes arrive than fit; the
 * destructor writes what is left. The shared lock is held from constructor to destructor, so even
 * a message written in several chunks is not mixed with another thread's. Being recursive, it also
 * lets a thread build a second message while its first is still open.
 */
#include "base/diagnostics.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <mutex>

namespace orvex {

std::string_view error_name(Error e) {
    switch (e) {
        case Error::BlockHasChildrenAlready: return "BlockHasChildrenAlready";
        case Error::BlockHasParentAlready: return "BlockHasParentAlready";
        case Error::QuadrNotExists: return "QuadrNotExists";
        case Error::InvalidNeighbour: return "InvalidNeighbour";
        case Error::TooManyBCOrder: return "TooManyBCOrder";
        case Error::InvalidBCOrder: return "InvalidBCOrder";
        case Error::InvalidBlockIdx: return "InvalidBlockIdx";
        case Error::OutOfMemory: return "OutOfMemory";
        case Error::ChildrenNotFoundInParent: return "ChildrenNotFoundInParent";
        case Error::BlockAllocationError: return "BlockAllocationError";
        case Error::InvalidBlockSize: return "InvalidBlockSize";
        case Error::InvalidNodeIdx: return "InvalidNodeIdx";
    }
    // Reached only by a value that is no enumerator; without a default case, compilers can warn
    // about an enumerator missing above.
    return "Unknown";
}

namespace {

// Never destroyed, so diagnostics from static destructors still serialise.
std::recursive_mutex& output_lock() {
    static auto* lock = new std::recursive_mutex;
    return *lock;
}

void write_all(const char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(2, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;  // write errors are ignored
        // write() may take only part of the bytes, so the loop goes on from the first one not
        // taken.
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

}  // namespace

std::size_t format_f32(float v, char* out, std::size_t cap) {
    char tmp[48];
    std::size_t n = 0;
    if (std::isnan(v) || std::isinf(v)) {
        if (std::signbit(v)) tmp[n++] = '-';
        for (char c : std::string_view(std::isnan(v) ? "nan" : "inf")) tmp[n++] = c;
    } else {
        // to_chars gives e.g. "1.25e+01"; the exponent is rewritten without '+' and padding.
        char sci[32];
        const auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
        // The scan has no bound: it relies on the 'e' that scientific format gives every finite
        // value, hence the separate branch for nan and inf.
        const char* e = sci;
        while (*e != 'e') ++e;
        for (const char* p = sci; p <= e; ++p) tmp[n++] = *p;
        // "1.25e+01" becomes "1.25e1" and "5e-01" becomes "5e-1"; the last digit always stays, so
        // "1e+00" becomes "1e0".
        const char* x = e + 1;
        if (*x == '-') tmp[n++] = *x;
        if (*x == '-' || *x == '+') ++x;
        while (x + 1 < r.ptr && *x == '0') ++x;
        while (x < r.ptr) tmp[n++] = *x++;
    }
    // Text longer than cap is cut, and no terminator is written.
    const std::size_t k = n < cap ? n : cap;
    for (std::size_t i = 0; i < k; ++i) out[i] = tmp[i];
    return k;
}

Diagnostic::Diagnostic() { output_lock().lock(); }

Diagnostic::~Diagnostic() {
    flush();
    output_lock().unlock();
}

void Diagnostic::flush() {
    write_all(buf_, len_);
    // Reset even after a failed write: put() would otherwise find the buffer still full and loop
    // forever.
    len_ = 0;
}

void Diagnostic::put(const char* p, std::size_t n) {
    while (n > 0) {
        if (len_ == sizeof buf_) flush();
        std::size_t k = sizeof buf_ - len_;
        if (k > n) k = n;
        for (std::size_t i = 0; i < k; ++i) buf_[len_ + i] = p[i];
        len_ += k;
        p += k;
        n -= k;
    }
}

Diagnostic& Diagnostic::text(std::string_view s) {
    put(s.data(), s.size());
    return *this;
}

template <class Integer>
Diagnostic& Diagnostic::integer(Integer v) {
    // The longest values, UINT64_MAX and INT64_MIN, take 20 characters, so to_chars cannot run out
    // of room.
    char tmp[24];
    const auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
    put(tmp, static_cast<std::size_t>(r.ptr - tmp));
    return *this;
}

Diagnostic& Diagnostic::u64(std::uint64_t v) { return integer(v); }

Diagnostic& Diagnostic::i64(std::int64_t v) { return integer(v); }

Diagnostic& Diagnostic::f32(float v) {
    char tmp[48];
    put(tmp, format_f32(v, tmp, sizeof tmp));
    return *this;
}

Diagnostic& Diagnostic::vec(const float* v, int n) {
    text("{ ");
    for (int i = 0; i < n; ++i) {
        if (i > 0) text(", ");
        f32(v[i]);
    }
    return text(" }");
}

Diagnostic& Diagnostic::error(Error e) { return text("error.").text(error_name(e)); }

template <int D>
Diagnostic& Diagnostic::handle(ForestCalls<D> h) {
    const char dim = DimTraits<D>::name;
    text("octree.root.ForestCalls(");
    put(&dim, 1);
    return text("){ .forest_idx = ").u64(h.forest_idx).text(" }");
}

// The template's body is visible only here, so other sources can link handle() for just these two
// dimensions.
template Diagnostic& Diagnostic::handle<2>(ForestCalls<2>);
template Diagnostic& Diagnostic::handle<3>(ForestCalls<3>);

}  // namespace orvex
