// Stores that bypass the caches, for large arrays written once and read
// later: a plain store first reads each line it writes, so streaming halves
// the memory traffic of such a pass, the bound of a pass on many threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace orvex {

// to = from, byte for byte. Not visible to other threads before
// stream_fence() on the storing thread.
template <class T>
inline void stream_store(T& to, const T& from) {
    static_assert(std::is_trivially_copyable_v<T> && sizeof(T) % 16 == 0);
#if defined(__SSE2__)
    if (reinterpret_cast<std::uintptr_t>(&to) % 16 == 0) {
        auto* out = reinterpret_cast<__m128i*>(&to);
        const auto* in = reinterpret_cast<const __m128i*>(&from);
        for (std::size_t k = 0; k < sizeof(T) / 16; ++k)
            _mm_stream_si128(out + k, _mm_loadu_si128(in + k));
        return;
    }
#endif
    std::memcpy(&to, &from, sizeof(T));
}

// Orders this thread's streamed stores before everything it does after: a
// batch that streams calls it before it ends.
inline void stream_fence() {
#if defined(__SSE2__)
    _mm_sfence();
#endif
}

}  // namespace orvex
