#include "support/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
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

// Helper threads started on first need and kept for the rest of the run: a
// run splits its work a dozen times, and starting every core's thread anew
// each time cost milliseconds.
class Helpers {
public:
    // Calls `task(worker)` for worker 0 on the calling thread and for the
    // workers 1 to count - 1 on helpers (fewer when the system refuses more
    // threads), and returns when all have returned. `task` must not throw.
    void run(unsigned count, const std::function<void(unsigned)>& task) {
        {
            const std::lock_guard lock(mutex_);
            while (threads_.size() + 1 < count) {
                try {
                    threads_.emplace_back(&Helpers::serve, this,
                                          static_cast<unsigned>(threads_.size() + 1));
                } catch (const std::system_error&) {
                    break;  // fewer threads do the same work
                }
            }
            task_ = &task;
            wanted_ = std::min<std::size_t>(count - 1, threads_.size());
            running_ = wanted_;
            ++round_;
        }
        wake_.notify_all();
        task(0);
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return running_ == 0; });
    }

    ~Helpers() {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (std::thread& thread : threads_) thread.join();
    }

private:
    void serve(unsigned number) {
        std::uint64_t seen = 0;
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stopping_ || round_ != seen; });
            if (stopping_) return;
            seen = round_;
            if (number > wanted_) continue;
            const std::function<void(unsigned)>& task = *task_;
            lock.unlock();
            task(number);
            lock.lock();
            if (--running_ == 0) done_.notify_one();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_, done_;
    std::vector<std::thread> threads_;
    const std::function<void(unsigned)>* task_ = nullptr;
    std::size_t wanted_ = 0;   // helpers 1 to wanted_ take part in this round
    std::size_t running_ = 0;  // of them, those not yet done
    std::uint64_t round_ = 0;
    bool stopping_ = false;
};

}  // namespace

unsigned thread_count() { return chosen != 0 ? chosen : cores(); }

void set_thread_count(unsigned count) { chosen = count; }

void for_each_chunk(std::size_t chunks, const std::function<void(std::size_t, unsigned)>& work) {
    const std::size_t threads = std::min<std::size_t>(thread_count(), chunks);
    std::atomic<std::size_t> next{0};
    std::vector<std::exception_ptr> failures(chunks);
    std::atomic<bool> failed{false};
    const std::function<void(unsigned)> worker = [&](unsigned number) {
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
        static Helpers helpers;
        helpers.run(static_cast<unsigned>(threads), worker);
    }
    if (failed.load())
        for (const std::exception_ptr& failure : failures)
            if (failure) std::rethrow_exception(failure);
}

}  // namespace krinconv
