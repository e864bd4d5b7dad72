#pragma once
// Work split into chunks whose boundaries never depend on the thread count,
// so that every result is the same whatever the count.
#include <cstddef>
#include <functional>

namespace krinconv {

// The threads that for_each_chunk uses: every core the process may run on,
// unless set (0 sets that default again). Not to be changed while work is
// split.
unsigned thread_count();
void set_thread_count(unsigned count);

// Calls `work(chunk, worker)` once for every chunk in [0, chunks), on up to
// thread_count() threads (the caller's and helpers kept from one call to the
// next); chunks are handed out in ascending order and run at the same time, so
// `work` must only write what its chunk owns, or what belongs to `worker`,
// the calling thread's number below min(thread_count(), chunks). Returns when
// all are done. An exception thrown by `work` is rethrown here, the one of
// the lowest chunk when several throw. Called from one thread at a time, and
// never from within `work`.
void for_each_chunk(std::size_t chunks, const std::function<void(std::size_t, unsigned)>& work);

// Chunks of `grain` items for `count` items (the last one may be shorter).
constexpr std::size_t chunks_of(std::size_t count, std::size_t grain) {
    return (count + grain - 1) / grain;
}

}  // namespace krinconv
