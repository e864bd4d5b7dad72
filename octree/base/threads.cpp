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
#include <vector>

#include "base/diagnostics.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <pthread.h>
#include <sanitizer/asan_interface.h>
#endif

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

// A worker's stack, as the address sanitizer must forget it in a forked child.
struct Stack {
    void* base = nullptr;
    std::size_t size = 0;
};

#if defined(__SANITIZE_ADDRESS__)
void note_stack(Stack& stack) {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
    if (pthread_attr_getstack(&attr, &stack.base, &stack.size) != 0) stack = {};
    pthread_attr_destroy(&attr);
}
#else
void note_stack(Stack&) {}
#endif

// Workers that live from the first parallel loop to the exit of the process
// (threads cost a few hundred microseconds each to start on a busy machine,
// and some loops run thousands of times). One loop at a time: a loop started
// while another runs, or from inside one, or once the pool has stopped, runs
// on its caller's thread alone.
class Pool {
public:
    explicit Pool(int workers) {
        try {
            threads_.reserve(static_cast<std::size_t>(workers));
            stacks_.resize(static_cast<std::size_t>(workers));
            for (int t = 0; t < workers; ++t) threads_.emplace_back(&Pool::serve, this, t);
        } catch (...) {
            // the workers that did start share the batches
        }
    }

    // False when the pool is busy or stopped; then nothing ran.
    bool run(std::size_t n_batches, const std::function<void(std::size_t)>& work) {
        std::unique_lock<std::mutex> one_loop(loop_, std::try_to_lock);
        if (!one_loop.owns_lock()) return false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) return false;
            work_ = &work;
            n_batches_ = n_batches;
            next_.store(0, std::memory_order_relaxed);
            busy_ = static_cast<int>(threads_.size());
            ++loop_number_;
        }
        started_.notify_all();
        take();
        std::unique_lock<std::mutex> lock(mutex_);
        finished_.wait(lock, [&] { return busy_ == 0; });
        work_ = nullptr;
        return true;
    }

    // Ends the workers once no loop runs (a loop still running keeps them),
    // so that nothing of the pool outlives the process's exit handlers.
    void stop() {
        std::unique_lock<std::mutex> one_loop(loop_, std::try_to_lock);
        if (!one_loop.owns_lock()) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) return;
            stopping_ = true;
        }
        started_.notify_all();
        for (std::thread& t : threads_) t.join();
    }

    const std::vector<Stack>& stacks() const { return stacks_; }

    static thread_local bool in_loop_;

private:
    void take() {
        in_loop_ = true;
        for (std::size_t b; (b = next_.fetch_add(1, std::memory_order_relaxed)) < n_batches_;)
            (*work_)(b);
        in_loop_ = false;
    }

    void serve(int t) {
        note_stack(stacks_[static_cast<std::size_t>(t)]);
        std::uint64_t seen = 0;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                started_.wait(lock, [&] { return stopping_ || loop_number_ != seen; });
                if (stopping_) return;
                seen = loop_number_;
            }
            take();
            std::lock_guard<std::mutex> lock(mutex_);
            if (--busy_ == 0) finished_.notify_one();
        }
    }

    std::vector<std::thread> threads_;
    std::vector<Stack> stacks_;  // each worker's, written once by it as it starts
    std::mutex loop_;            // held by the one running loop
    std::mutex mutex_;           // guards what follows
    std::condition_variable started_, finished_;
    const std::function<void(std::size_t)>* work_ = nullptr;
    std::size_t n_batches_ = 0;
    std::atomic<std::size_t> next_{0};
    int busy_ = 0;  // workers not yet done with the current loop
    std::uint64_t loop_number_ = 0;
    bool stopping_ = false;
};

thread_local bool Pool::in_loop_ = false;

// The pools made, the newest first: a forked child, which has none of its
// parent's threads, makes its own. Pools are never destroyed, so that the
// parents' stay reachable, as leak checkers want.
struct Made {
    Pool* pool;
    pid_t pid;
    Made* parent;
};
std::mutex g_making;
Made* g_made = nullptr;

#if defined(__SANITIZE_ADDRESS__)
// A forked child has none of its parent's workers, but the shadow of their stacks
// still holds the redzones of the frames they waited in; once the child's allocator
// reuses those pages, the sanitizer would take the stale redzones for overflows.
void forget_parents_stacks() {
    for (Made* m = g_made; m != nullptr; m = m->parent)
        for (const Stack& s : m->pool->stacks())
            if (s.base != nullptr) ASAN_UNPOISON_MEMORY_REGION(s.base, s.size);
}
#endif

// At exit: this process's workers end before the exit handlers that ran
// earlier (leak checkers among them) look at the threads.
void stop_pool() {
    std::lock_guard<std::mutex> lock(g_making);
    if (g_made != nullptr && g_made->pid == ::getpid()) g_made->pool->stop();
}

Pool* pool() {
    std::lock_guard<std::mutex> lock(g_making);
    if (g_made == nullptr || g_made->pid != ::getpid()) {
        if (g_made == nullptr && std::atexit(stop_pool) != 0) return nullptr;
#if defined(__SANITIZE_ADDRESS__)
        if (g_made == nullptr) ::pthread_atfork(nullptr, nullptr, forget_parents_stacks);
#endif
        // The record first: a pool's workers must never lose their pool.
        Made* m = new (std::nothrow) Made{nullptr, ::getpid(), g_made};
        if (m == nullptr) return nullptr;
        m->pool = new (std::nothrow) Pool(thread_count() - 1);
        if (m->pool == nullptr) {
            delete m;
            return nullptr;
        }
        g_made = m;
    }
    return g_made->pool;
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
