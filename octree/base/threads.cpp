#include "base/threads.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "base/diagnostics.hpp"

namespace orvex {
namespace {

int cores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : static_cast<int>(n);
}

int configured_threads() {
    const int all = cores();
    const char* text = std::getenv("ORVEX_THREADS");
    if (text == nullptr || *text == '\0') return all;
    int n = 0;
    const char* end = text + std::strlen(text);
    const auto [stop, error] = std::from_chars(text, end, n);
    if (error == std::errc{} && stop == end && n >= 1 && n <= 1024) return n;
    Diagnostic()
        .text("warning: ORVEX_THREADS=")
        .text(text)
        .text(" is not a whole number from 1 to 1024; using every core (")
        .u64(static_cast<std::uint64_t>(all))
        .text(")\n");
    return all;
}

}  // namespace

int thread_count() {
    static const int n = configured_threads();
    return n;
}

void for_each_batch(std::size_t n_batches, const std::function<void(std::size_t)>& work) {
    const std::size_t threads = std::min<std::size_t>(n_batches, thread_count());
    if (threads <= 1) {
        for (std::size_t b = 0; b < n_batches; ++b) work(b);
        return;
    }
    std::atomic<std::size_t> next{0};
    const auto take = [&] {
        for (std::size_t b; (b = next.fetch_add(1, std::memory_order_relaxed)) < n_batches;)
            work(b);
    };
    std::vector<std::thread> helpers;
    // A thread that cannot start leaves its batches to the others.
    try {
        helpers.reserve(threads - 1);
        for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(take);
    } catch (...) {
    }
    take();
    for (std::thread& h : helpers) h.join();
}

}  // namespace orvex
