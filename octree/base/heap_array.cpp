#include "base/heap_array.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <unordered_map>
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
    while (allowed > 0 && !g_allowed.compare_exchange_weak(allowed, allowed - 1)) {}
    return allowed == 0;
}

std::size_t page_size() {
    static const auto bytes = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return bytes;
}

// memcpy in slices on every thread: one core copies a large block at a
// fraction of the memory's bandwidth.
void copy_in_slices(void* to, const void* from, std::size_t bytes) {
    constexpr std::size_t slice = std::size_t{8} << 20;
    for_each_range(bytes, slice, [&](std::size_t first, std::size_t last) {
        std::memcpy(static_cast<char*>(to) + first, static_cast<const char*>(from) + first,
                    last - first);
    });
}

// Blocks of at least this size are mappings of their own, kept in the cache
// when released.
constexpr std::size_t kLargeBlock = std::size_t{1} << 20;
constexpr std::size_t kMostCachedBlocks = 16;

// Large blocks are anonymous mappings. A released one stays mapped, its pages
// touched, and serves a later request of about its size in place of a fresh
// mapping, whose every page the kernel would zero: the record arrays of one
// step become those of the next. A mapping may be cut anywhere between pages,
// so a block cut short leaves its tail in the cache as a block of its own.
class LargeBlocks {
public:
    // A block of at least `bytes`; null when the system refuses.
    void* take(std::size_t bytes) {
        const std::size_t len = mapped_length(bytes);
        Evicted evicted;
        std::unique_lock lock(mutex_);
        Mapping m = take_cached(len, 0);
        lock.unlock();
        if (m.addr != nullptr && m.len < len) {
            void* grown = ::mremap(m.addr, m.len, len, MREMAP_MAYMOVE);
            if (grown == MAP_FAILED) ::munmap(m.addr, m.len);
            m = grown == MAP_FAILED ? Mapping{} : Mapping{grown, len};
        }
        if (m.addr == nullptr) {
            void* fresh =
                ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (fresh == MAP_FAILED) return nullptr;
            m = {fresh, len};
        }
        lock.lock();
        if (!remember(m.addr, len)) {
            lock.unlock();
            ::munmap(m.addr, m.len);
            return nullptr;
        }
        keep(cut(m, len), evicted);
        lock.unlock();
        evicted.unmap();
        return m.addr;
    }

    // The mapped length of a live large block, 0 for any other address.
    std::size_t length_of(void* p) {
        std::lock_guard lock(mutex_);
        const auto it = live_.find(p);
        return it == live_.end() ? 0 : it->second;
    }

    // The live block p resized to hold `bytes`, its data kept up to the
    // smaller size; the address may change. Null when the system refuses, and
    // then p is unchanged.
    void* resize(void* p, std::size_t bytes) {
        const std::size_t len = mapped_length(bytes);
        Evicted evicted;
        std::unique_lock lock(mutex_);
        const auto it = live_.find(p);
        Mapping old{p, it->second};
        if (len <= old.len) {
            it->second = len;
            keep(cut(old, len), evicted);
            lock.unlock();
            evicted.unmap();
            return p;
        }
        // A cached block longer than p takes the data: a copy within touched
        // memory instead of fresh pages for the growth.
        Mapping m = take_cached(len, old.len);
        if (m.addr == nullptr) {
            void* q = ::mremap(p, old.len, len, MREMAP_MAYMOVE);
            if (q == MAP_FAILED) return nullptr;
            move_live(p, q, len);
            return q;
        }
        lock.unlock();
        if (m.len < len) {
            void* grown = ::mremap(m.addr, m.len, len, MREMAP_MAYMOVE);
            if (grown == MAP_FAILED) {
                lock.lock();
                keep(m, evicted);
                lock.unlock();
                evicted.unmap();
                return nullptr;
            }
            m = {grown, len};
        }
        copy_in_slices(m.addr, p, old.len);
        lock.lock();
        move_live(p, m.addr, len);
        keep(cut(m, len), evicted);
        keep(old, evicted);
        lock.unlock();
        evicted.unmap();
        return m.addr;
    }

    // Unmaps the cached blocks that have lived through a third age(). Those
    // that stay become the kernel's to take back under memory pressure: as
    // long as it does not, their pages are reused as they are.
    void age() {
        Evicted evicted;
        std::unique_lock lock(mutex_);
        std::erase_if(cached_, [&](Mapping& m) {
            if (++m.ages == 1) ::madvise(m.addr, m.len, MADV_FREE);
            if (m.ages < 3) return false;
            evicted.add(m);
            cached_bytes_ -= m.len;
            return true;
        });
        lock.unlock();
        evicted.unmap();
    }

    void set_keeping(bool on) { keeping_ = on; }

    // Keeps the live block p for a later request, or unmaps it when the cache
    // is full.
    void give_back(void* p) {
        Evicted evicted;
        std::unique_lock lock(mutex_);
        const auto it = live_.find(p);
        keep({p, it->second}, evicted);
        live_.erase(it);
        lock.unlock();
        evicted.unmap();
    }

private:
    struct Mapping {
        void* addr = nullptr;
        std::size_t len = 0;
        int ages = 0;  // age() calls since it was cached
    };

    // Mappings to unmap once the lock is released.
    class Evicted {
    public:
        void add(Mapping m) { list_[n_++] = m; }
        void unmap() {
            for (std::size_t i = 0; i < n_; ++i) ::munmap(list_[i].addr, list_[i].len);
        }

    private:
        // Each keep() evicts at most the blocks cached before it and its own.
        std::array<Mapping, 2 * kMostCachedBlocks + 4> list_;
        std::size_t n_ = 0;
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

    // m cut to its first len bytes; returns the rest (possibly empty).
    static Mapping cut(Mapping& m, std::size_t len) {
        const Mapping rest{static_cast<char*>(m.addr) + len, m.len - len};
        m.len = len;
        return rest;
    }

    // Takes out of the cache the block a request of `len` mapped bytes gets:
    // the shortest at least as long, which the caller cuts (its tail stays
    // cached), preferring one at most twice as long, so that a long block is
    // kept for a request it fits; else the longest shorter one longer than
    // `floor`, for the caller to grow. Empty for none.
    Mapping take_cached(std::size_t len, std::size_t floor) {
        auto fit = cached_.end(), longer = cached_.end(), shorter = cached_.end();
        for (auto it = cached_.begin(); it != cached_.end(); ++it) {
            if (it->len >= len) {
                auto& best = it->len / 2 <= len ? fit : longer;
                if (best == cached_.end() || it->len < best->len) best = it;
            } else if (it->len > floor && (shorter == cached_.end() || it->len > shorter->len)) {
                shorter = it;
            }
        }
        const auto found = fit != cached_.end() ? fit : longer != cached_.end() ? longer : shorter;
        if (found == cached_.end()) return {};
        const Mapping m = *found;
        cached_.erase(found);
        cached_bytes_ -= m.len;
        return m;
    }

    // Caches m (nothing when empty); a block shorter than a large one, or
    // more than the cache may hold, is unmapped. The shortest blocks go
    // first when the cache is full.
    void keep(Mapping m, Evicted& evicted) {
        if (m.len == 0) return;
        if (!keeping_ || m.len < kLargeBlock || m.len > cache_limit()) {
            evicted.add(m);
            return;
        }
        while (cached_.size() >= kMostCachedBlocks || cached_bytes_ + m.len > cache_limit()) {
            const auto shortest = std::ranges::min_element(cached_, {}, &Mapping::len);
            if (shortest->len > m.len) {
                evicted.add(m);
                return;
            }
            evicted.add(*shortest);
            cached_bytes_ -= shortest->len;
            cached_.erase(shortest);
        }
        cached_.push_back(m);  // remember() reserved room for kMostCachedBlocks
        cached_bytes_ += m.len;
    }

    // Records the live block p of len bytes, with room for a full cache;
    // false when the heap refuses.
    bool remember(void* p, std::size_t len) {
        try {
            if (cached_.capacity() < kMostCachedBlocks) cached_.reserve(kMostCachedBlocks);
            live_.emplace(p, len);
            return true;
        } catch (const std::bad_alloc&) {
            return false;
        }
    }

    // The live block p is now q, of len bytes; its record moves along, so
    // nothing is allocated.
    void move_live(void* p, void* q, std::size_t len) {
        auto entry = live_.extract(p);
        entry.key() = q;
        entry.mapped() = len;
        live_.insert(std::move(entry));
    }

    std::atomic<bool> keeping_ = false;
    std::mutex mutex_;
    std::unordered_map<void*, std::size_t> live_;
    std::vector<Mapping> cached_;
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

void keep_released_blocks() { large_blocks().set_keeping(true); }

void age_released_blocks() { large_blocks().age(); }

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
