#include "base/heap_array.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "base/threads.hpp"

namespace orvex {
namespace c_heap {
namespace {

// The library's worker threads allocate too.
std::atomic<std::int64_t> g_allowed = -1;
std::atomic<std::int64_t> g_live = 0;

bool injected_failure() {
    std::int64_t allowed = g_allowed.load(std::memory_order_relaxed);
    while (allowed > 0 && !g_allowed.compare_exchange_weak(allowed, allowed - 1)) {
    }
    return allowed == 0;
}

std::size_t page_size() {
    static const auto bytes = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return bytes;
}

// Blocks of at least this size are mappings of their own, kept in the cache
// when released.
constexpr std::size_t kLargeBlock = std::size_t{1} << 20;
constexpr std::size_t kMostCachedBlocks = 16;

// Large blocks are anonymous mappings. A released one stays mapped, its pages
// touched, and serves a later request of about its size (a block grows or
// shrinks in place of a fresh one, whose every page the kernel would zero):
// the record arrays of one step become those of the next.
class LargeBlocks {
public:
    // The mapping of at least `bytes`; null when the system refuses.
    void* take(std::size_t bytes) {
        const std::size_t len = mapped_length(bytes);
        std::unique_lock lock(mutex_);
        void* p = nullptr;
        if (const auto found = reusable(len); found != cached_.end()) {
            const Mapping m = *found;
            cached_.erase(found);
            cached_bytes_ -= m.len;
            lock.unlock();
            p = m.len == len ? m.addr : ::mremap(m.addr, m.len, len, MREMAP_MAYMOVE);
            if (p == MAP_FAILED) {
                ::munmap(m.addr, m.len);
                p = nullptr;
            }
            lock.lock();
        }
        if (p == nullptr) {
            lock.unlock();
            p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p == MAP_FAILED) return nullptr;
            lock.lock();
        }
        if (!remember(p, len)) {
            lock.unlock();
            ::munmap(p, len);
            return nullptr;
        }
        return p;
    }

    // The mapped length of a live large block, 0 for any other address.
    std::size_t length_of(void* p) {
        std::lock_guard lock(mutex_);
        const auto it = live_.find(p);
        return it == live_.end() ? 0 : it->second;
    }

    // The live block p resized to hold `bytes` (its data kept up to the
    // smaller size; the address may change); null when the system refuses,
    // and then p is unchanged.
    void* resize(void* p, std::size_t bytes) {
        const std::size_t len = mapped_length(bytes);
        std::lock_guard lock(mutex_);
        const auto it = live_.find(p);
        if (it->second == len) return p;
        void* q = ::mremap(p, it->second, len, MREMAP_MAYMOVE);
        if (q == MAP_FAILED) return nullptr;
        auto entry = live_.extract(it);
        entry.key() = q;
        entry.mapped() = len;
        live_.insert(std::move(entry));
        return q;
    }

    // Keeps the live block p for a later request, or unmaps it when the cache
    // is full.
    void give_back(void* p) {
        std::unique_lock lock(mutex_);
        const auto it = live_.find(p);
        const Mapping m{p, it->second};
        live_.erase(it);
        std::array<Mapping, kMostCachedBlocks + 1> evicted;
        std::size_t n_evicted = 0;
        if (m.len > cache_limit()) {
            evicted[n_evicted++] = m;
        } else {
            // The oldest go first.
            while (cached_.size() >= kMostCachedBlocks || cached_bytes_ + m.len > cache_limit()) {
                evicted[n_evicted++] = cached_.front();
                cached_bytes_ -= cached_.front().len;
                cached_.erase(cached_.begin());
            }
            cached_.push_back(m);  // remember() reserved room for kMostCachedBlocks
            cached_bytes_ += m.len;
        }
        lock.unlock();
        for (std::size_t i = 0; i < n_evicted; ++i) ::munmap(evicted[i].addr, evicted[i].len);
    }

private:
    struct Mapping {
        void* addr;
        std::size_t len;
    };

    static std::size_t mapped_length(std::size_t bytes) {
        return (bytes + page_size() - 1) / page_size() * page_size();
    }

    // At most a quarter of the machine's memory stays cached.
    static std::size_t cache_limit() {
        static const std::size_t bytes =
            static_cast<std::size_t>(::sysconf(_SC_PHYS_PAGES)) / 4 * page_size();
        return bytes;
    }

    // The cached block a request of `len` mapped bytes takes: the shortest at
    // least as long, when it is at most twice as long (a longer one is kept for
    // the request it fits); else the longest shorter one, which grows. end() for
    // none.
    std::vector<Mapping>::iterator reusable(std::size_t len) {
        auto fit = cached_.end(), grow = cached_.end();
        for (auto it = cached_.begin(); it != cached_.end(); ++it) {
            if (it->len >= len) {
                if (it->len / 2 <= len && (fit == cached_.end() || it->len < fit->len)) fit = it;
            } else if (grow == cached_.end() || it->len > grow->len) {
                grow = it;
            }
        }
        return fit != cached_.end() ? fit : grow;
    }

    bool remember(void* p, std::size_t len) {
        try {
            if (cached_.capacity() < kMostCachedBlocks) cached_.reserve(kMostCachedBlocks);
            live_.emplace(p, len);
            return true;
        } catch (const std::bad_alloc&) {
            return false;
        }
    }

    std::mutex mutex_;
    std::map<void*, std::size_t> live_;
    std::vector<Mapping> cached_;  // oldest first
    std::size_t cached_bytes_ = 0;
};

// Never destroyed: arrays may be released while the process exits.
LargeBlocks& large_blocks() {
    static auto* blocks = new LargeBlocks;
    return *blocks;
}

}  // namespace

void* allocate(std::size_t bytes) {
    if (bytes == 0 || injected_failure()) return nullptr;
    void* p = bytes >= kLargeBlock ? large_blocks().take(bytes) : std::malloc(bytes);
    if (p != nullptr) ++g_live;
    return p;
}

void* resize(void* p, std::size_t bytes) {
    if (p == nullptr) return allocate(bytes);
    if (bytes == 0 || injected_failure()) return nullptr;
    if (large_blocks().length_of(p) != 0) return large_blocks().resize(p, bytes);
    if (bytes < kLargeBlock) return std::realloc(p, bytes);
    // A small block that outgrows the heap moves to a mapping of its own.
    void* q = large_blocks().take(bytes);
    if (q == nullptr) return nullptr;
    std::memcpy(q, p, std::min(::malloc_usable_size(p), bytes));
    std::free(p);
    return q;
}

void* resize_freeable(void* p, std::size_t bytes) {
    if (bytes == 0 || injected_failure()) return nullptr;
    void* q = std::realloc(p, bytes);
    if (p == nullptr && q != nullptr) ++g_live;
    return q;
}

void release(void* p) {
    if (p == nullptr) return;
    --g_live;
    if (large_blocks().length_of(p) != 0)
        large_blocks().give_back(p);
    else
        std::free(p);
}

void fail_after(std::int64_t n) { g_allowed = n; }

std::int64_t live_blocks() { return g_live; }

}  // namespace c_heap

const void* c_heap_allocator() {
    static const char tag = 0;
    return &tag;
}

void populate(void* data, std::size_t bytes) {
#ifdef MADV_POPULATE_WRITE
    constexpr std::uintptr_t page = 4096;
    const auto begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(page - 1);
    if (end < begin + (std::uintptr_t{1} << 20)) return;
    // The kernel zeroes each page it maps: slices on every thread share that work.
    constexpr std::uintptr_t slice = std::uintptr_t{8} << 20;
    for_each_batch(batches_of(end - begin, slice), [&](std::size_t b) {
        const std::uintptr_t first = begin + b * slice;
        ::madvise(reinterpret_cast<void*>(first), std::min(slice, end - first),
                  MADV_POPULATE_WRITE);
    });
#else
    (void)data;
    (void)bytes;
#endif
}

}  // namespace orvex
