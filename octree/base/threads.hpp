// The library's worker threads: how many it may use, and loops over fixed
// batches of items. Results never depend on the count: work is cut into
// batches by item count alone, and each batch writes only what it owns.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>

namespace orvex {

// Threads the library may use: ORVEX_THREADS when it holds a whole number
// from 1 to 1024, else every core this process may run on. Read once; a
// value that is set but unusable gets one warning on standard error.
int thread_count();

// Calls work(b) once for every batch b in 0..n_batches-1, on up to
// thread_count() threads, the caller's among them (the others live in one
// pool for the process's life), and returns when every call has. Calls run
// in any order and at the same time: work must only write what batch b
// owns, and must not throw. A loop started from inside a batch, or while
// another thread's loop runs, runs on its caller's thread alone.
void for_each_batch(std::size_t n_batches, const std::function<void(std::size_t)>& work);

// Batches of `batch` items that cover n items: the last one may be shorter.
inline std::size_t batches_of(std::size_t n, std::size_t batch) { return (n + batch - 1) / batch; }

// Calls work(from, to) once for each batch [from, to) of `batch` consecutive
// items that cover n items, under the rules of for_each_batch.
template <class Work>
void for_each_range(std::size_t n, std::size_t batch, Work&& work) {
    for_each_batch(batches_of(n, batch),
                   [&](std::size_t b) { work(b * batch, std::min(n, (b + 1) * batch)); });
}

// Calls work(i) once for every i < n, a batch of `batch` consecutive items
// at a time, under the rules of for_each_batch.
template <class Work>
void for_each_in_batches(std::size_t n, std::size_t batch, Work&& work) {
    for_each_range(n, batch, [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) work(i);
    });
}

}  // namespace orvex
