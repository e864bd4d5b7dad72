// Named errors of the native library and the one way diagnostics reach stderr.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "base/records.hpp"

namespace orvex {

enum class Error : std::uint8_t {
    BlockHasChildrenAlready,
    BlockHasParentAlready,
    QuadrNotExists,
    InvalidNeighbour,
    TooManyBCOrder,
    InvalidBCOrder,
    InvalidBlockIdx,
    OutOfMemory,
    InvalidNodeIdx,  // a node index given to the lattice blocks handler is out of range
    // Declared by the error set; no operation raises them.
    ChildrenNotFoundInParent,
    BlockAllocationError,
    InvalidBlockSize,
};

// The bare name, e.g. "QuadrNotExists".
std::string_view error_name(Error e);

template <class T>
using Result = std::expected<T, Error>;

// One diagnostic message. Construction takes the library's reentrant output
// lock (one per copy of the library: each extension links its own, which is
// harmless while the interpreter lock serialises every native call); pieces are formatted into a
// 4096-byte buffer that is written to fd 2 whenever it fills and once on destruction, which
// releases the lock. Write errors are ignored. Typical use is one full expression:
//   Diagnostic().text("error: Invalid block size value. ").f32(s).text("\n");
// Frozen: the value formats and the message texts, byte for byte, relied on by the
// solver's logs and the scripts that match them.
class Diagnostic {
public:
    Diagnostic();
    ~Diagnostic();
    Diagnostic(const Diagnostic&) = delete;
    Diagnostic& operator=(const Diagnostic&) = delete;

    Diagnostic& text(std::string_view s);
    Diagnostic& u64(std::uint64_t v);        // decimal, no separators
    Diagnostic& i64(std::int64_t v);         // decimal, leading '-' when negative
    Diagnostic& f32(float v);                // shortest scientific: 5e-1, 1.25e1, nan, -inf
    Diagnostic& vec(const float* v, int n);  // "{ a, b, c }"
    Diagnostic& error(Error e);              // "error.Name"
    template <int D>
    Diagnostic& handle(ForestCalls<D> h);  // octree.root.ForestCalls(3){ .forest_idx = 7 }

private:
    template <class Integer>
    Diagnostic& integer(Integer v);
    void put(const char* p, std::size_t n);
    void flush();
    char buf_[4096];
    std::size_t len_ = 0;
};

// Shortest scientific text of a float (the format of Diagnostic::f32), for tests.
std::size_t format_f32(float v, char* out, std::size_t cap);

}  // namespace orvex
