#include "support/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

#include <sched.h>

namespace krinconv {
namespace {

unsigned cores() {
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

unsigned chosen = 0;  // 0: not set

}  // namespace

unsigned thread_count() { return chosen != 0 ? chosen : cores(); }

void set_thread_count(unsigned count) { chosen = count; }

void for_each_chunk(std::size_t chunks, const std::function<void(std::size_t, unsigned)>& work) {
    const std::size_t threads = std::min<std::size_t>(thread_count(), chunks);
    std::atomic<std::size_t> next{0};
    std::vector<std::exception_ptr> failures(chunks);
    std::atomic<bool> failed{false};
    const auto worker = [&](unsigned number) {
        for (std::size_t chunk; (chunk = next.fetch_add(1, std::memory_order_relaxed)) < chunks;) {
            try {
                work(chunk, number);
            } catch (...) {
                failures[chunk] = std::current_exception();
                failed.store(true, std::memory_order_relaxed);
            }
        }
    };
    if (threads <= 1) {
        worker(0);
    } else {
        std::vector<std::jthread> helpers;
        helpers.reserve(threads - 1);
        try {
            for (unsigned t = 1; t < threads; ++t) helpers.emplace_back(worker, t);
        } catch (const std::system_error&) {
            // Fewer threads than asked for do the same work.
        }
        worker(0);
    }  // the helpers join here
    if (failed.load())
        for (const std::exception_ptr& failure : failures)
            if (failure) std::rethrow_exception(failure);
}

}  // namespace krinconv
