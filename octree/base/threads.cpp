#include "base/threads.hpp"

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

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

namespace {

// Workers that live from the first parallel loop to the end of the process
// (threads cost a few hundred microseconds each to start on a busy machine,
// and some loops run thousands of times). One loop at a time: a loop started
// while another runs, or from inside one, runs on its caller's thread alone.
class Pool {
public:
    explicit Pool(int workers) {
        for (int t = 0; t < workers; ++t) {
            try {
                std::thread(&Pool::serve, this).detach();
                ++workers_;
            } catch (...) {
                break;  // the workers that did start share the batches
            }
        }
    }

    // False when the pool is busy; then nothing ran.
    bool run(std::size_t n_batches, const std::function<void(std::size_t)>& work) {
        std::unique_lock<std::mutex> one_loop(loop_, std::try_to_lock);
        if (!one_loop.owns_lock()) return false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            work_ = &work;
            n_batches_ = n_batches;
            next_.store(0, std::memory_order_relaxed);
            busy_ = workers_;
            ++loop_number_;
        }
        started_.notify_all();
        take();
        std::unique_lock<std::mutex> lock(mutex_);
        finished_.wait(lock, [&] { return busy_ == 0; });
        work_ = nullptr;
        return true;
    }

private:
    void take() {
        in_loop_ = true;
        for (std::size_t b; (b = next_.fetch_add(1, std::memory_order_relaxed)) < n_batches_;)
            (*work_)(b);
        in_loop_ = false;
    }

    void serve() {
        std::uint64_t seen = 0;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                started_.wait(lock, [&] { return loop_number_ != seen; });
                seen = loop_number_;
            }
            take();
            std::lock_guard<std::mutex> lock(mutex_);
            if (--busy_ == 0) finished_.notify_one();
        }
    }

public:
    static thread_local bool in_loop_;

private:
    std::mutex loop_;   // held by the one running loop
    std::mutex mutex_;  // guards what follows
    std::condition_variable started_, finished_;
    const std::function<void(std::size_t)>* work_ = nullptr;
    std::size_t n_batches_ = 0;
    std::atomic<std::size_t> next_{0};
    int workers_ = 0;
    int busy_ = 0;  // workers not yet done with the current loop
    std::uint64_t loop_number_ = 0;
};

thread_local bool Pool::in_loop_ = false;

// The process's pool; a forked child, which has none of its parent's
// threads, makes its own. Never destroyed: its workers wait until exit. The
// pools of parents stay reachable, as leak checkers want.
Pool* pool() {
    struct Made {
        Pool* pool;
        pid_t pid;
        Made* parent;
    };
    static std::mutex making;
    static Made* made = nullptr;
    std::lock_guard<std::mutex> lock(making);
    if (made == nullptr || made->pid != ::getpid()) {
        // The record first: a pool's workers must never lose their pool.
        Made* m = new (std::nothrow) Made{nullptr, ::getpid(), made};
        if (m == nullptr) return nullptr;
        m->pool = new (std::nothrow) Pool(thread_count() - 1);
        if (m->pool == nullptr) {
            delete m;
            return nullptr;
        }
        made = m;
    }
    return made->pool;
}

}  // namespace

void for_each_batch(std::size_t n_batches, const std::function<void(std::size_t)>& work) {
    if (n_batches > 1 && thread_count() > 1 && !Pool::in_loop_) {
        Pool* p = pool();
        if (p != nullptr && p->run(n_batches, work)) return;
    }
    for (std::size_t b = 0; b < n_batches; ++b) work(b);
}

}  // namespace orvex
