#include "parse/stl_binary.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include "process/vertex_key.hpp"
#include "support/fatal.hpp"
#include "support/huge_pages.hpp"
#include "support/parallel.hpp"

namespace krinconv {
namespace {

constexpr std::size_t record_size = 50;

Point3 point_at(const std::byte* at) {
    Point3 point;
    std::memcpy(&point, at, sizeof point);
    return point;
}

std::uint32_t count_of(std::span<const std::byte> start) {
    std::uint32_t count;
    std::memcpy(&count, start.data() + 80, sizeof count);
    return count;
}

}  // namespace

bool holds_binary_stl(std::span<const std::byte> start, std::size_t size) {
    if (start.size() < binary_stl_header_size || size < binary_stl_header_size) return false;
    return count_of(start) <= (size - binary_stl_header_size) / record_size;
}

bool count_spells_no_text(std::span<const std::byte> start) {
    if (start.size() < binary_stl_header_size) return false;
    const std::uint32_t count = count_of(start);
    for (int shift = 0; shift < 32; shift += 8)
        if ((count >> shift & 0xFF) < '\t') return true;
    return false;
}

void throw_truncated_binary_stl(std::span<const std::byte> start, std::size_t size,
                                const std::string& path) {
    if (start.size() < binary_stl_header_size || size < binary_stl_header_size)
        throw FatalError("Index out of range in " + path + ": " + std::to_string(size) +
                         " bytes is shorter than the 84-byte STL header\nin " + path + ", header");
    const std::size_t present = (size - binary_stl_header_size) / record_size;
    const std::size_t end = binary_stl_header_size + record_size * present + record_size;
    throw FatalError("Index out of range in " + path + ": record " + std::to_string(present) +
                     " of " + std::to_string(count_of(start)) + " ends at byte " +
                     std::to_string(end) + " but the file has " + std::to_string(size) +
                     " bytes\nin " + path + ", record " + std::to_string(present));
}

namespace {

constexpr std::size_t grain = 16384;  // records per chunk

// The bytes of the records of `chunk` in the file.
std::size_t chunk_start(std::size_t chunk) {
    return binary_stl_header_size + record_size * grain * chunk;
}

std::size_t chunk_end(std::size_t chunk, std::uint32_t count) {
    return binary_stl_header_size + record_size * std::min<std::size_t>(count, grain * (chunk + 1));
}

// Decodes `count` records chunk by chunk on every core: `fill(chunk, to)`
// puts the chunk's records at `to` (room for `grain` records, the calling
// thread's own, so that they are checked while still in its cache). Throws
// what `fill` throws, the lowest chunk's first, before any record's error.
DecodedStl decode_records(std::uint32_t count, std::size_t present, const std::string& path,
                          const StlReadOptions& options,
                          const std::function<void(std::size_t, std::byte*)>& fill) {
    // Chunk c's kept triangles go to the slots of its records, from 48 * grain
    // * c on; only when triangles were dropped do the blocks move down after.
    const std::size_t size = sizeof(StlTriangle) * count;
    FileBytes triangles{std::make_unique_for_overwrite<std::byte[]>(size), size};
    advise_huge_pages(triangles.data.get(), size);
    std::byte* const base = triangles.data.get();
    const auto slot = [](std::size_t chunk) { return sizeof(StlTriangle) * grain * chunk; };
    RecordKeeper keeper(base, options, path);
    const std::size_t chunks = chunks_of(count, grain);
    std::vector<std::unique_ptr<std::byte[]>> records(
        std::min<std::size_t>(thread_count(), chunks));
    std::vector<std::vector<std::uint32_t>> dropped(chunks);
    std::vector<std::uint64_t> saturated(chunks);
    std::vector<std::exception_ptr> unfilled(chunks);
    // The first record that breaks the rule throws: chunks stop at their first.
    std::exception_ptr thrown;
    try {
        for_each_chunk(chunks, [&](std::size_t chunk, unsigned worker) {
            if (!records[worker])
                records[worker] = std::make_unique_for_overwrite<std::byte[]>(record_size * grain);
            const std::byte* const read = records[worker].get();
            try {
                fill(chunk, records[worker].get());
            } catch (...) {
                unfilled[chunk] = std::current_exception();
                return;
            }
            std::byte* packed = base + slot(chunk);
            const std::size_t first = chunk * grain;
            const std::size_t end = std::min<std::size_t>(count, first + grain);
            // Counted in a local: neighbouring chunks' counters share cache lines.
            std::uint64_t corners = 0;
            for (std::size_t i = first; i < end; ++i) {
                const std::byte* record = read + record_size * (i - first);
                const StlTriangle triangle = keeper.checked(
                    point_at(record + 12), point_at(record + 24), point_at(record + 36),
                    point_at(record), 0, static_cast<std::uint32_t>(i));
                if (!keeper.keeps(triangle)) {
                    dropped[chunk].push_back(static_cast<std::uint32_t>(i));
                    continue;
                }
                corners += static_cast<std::uint64_t>(saturated_corners(triangle));
                std::memcpy(packed, &triangle, sizeof triangle);
                packed += sizeof triangle;
            }
            saturated[chunk] = corners;
        });
    } catch (...) {
        thrown = std::current_exception();
    }
    for (const std::exception_ptr& failure : unfilled)
        if (failure) std::rethrow_exception(failure);
    if (thrown) std::rethrow_exception(thrown);
    records.clear();

    std::vector<std::size_t> target(chunks + 1);  // where each chunk's block goes
    bool moves = false;
    for (std::size_t chunk = 0; chunk < chunks; ++chunk) {
        const std::size_t kept = std::min<std::size_t>(count - chunk * grain, grain);
        target[chunk + 1] = target[chunk] + sizeof(StlTriangle) * (kept - dropped[chunk].size());
        moves = moves || target[chunk + 1] != slot(chunk + 1);
        keeper.count_saturated(saturated[chunk]);
        keeper.kept_in_place(kept, dropped[chunk]);
    }
    const auto moved = std::make_unique<std::atomic<bool>[]>(chunks);
    if (moves)
        for_each_chunk(chunks, [&](std::size_t chunk, unsigned) {
            // Chunks are handed out in order, so the ones waited for are under
            // way; blocks that lie wholly above this one's target are not
            // waited for, or every move would wait for the one before it.
            for (std::size_t below = chunk; below-- > 0;) {
                const std::size_t block_end = slot(below) + target[below + 1] - target[below];
                if (block_end <= target[chunk]) break;
                if (slot(below) < target[chunk + 1]) moved[below].wait(false);
            }
            std::memmove(base + target[chunk], base + slot(chunk),
                         target[chunk + 1] - target[chunk]);
            moved[chunk].store(true);
            moved[chunk].notify_all();
        });
    DecodedStl decoded = keeper.finish(std::move(triangles));
    decoded.ignored_records = present - count;
    return decoded;
}

}  // namespace

DecodedStl decode_binary_stl(std::span<const std::byte> bytes, const std::string& path,
                             const StlReadOptions& options) {
    if (!holds_binary_stl(bytes, bytes.size()))
        throw_truncated_binary_stl(bytes, bytes.size(), path);
    const std::uint32_t count = count_of(bytes);
    const std::size_t present = (bytes.size() - binary_stl_header_size) / record_size;
    return decode_records(count, present, path, options, [&](std::size_t chunk, std::byte* to) {
        std::memcpy(to, bytes.data() + chunk_start(chunk),
                    chunk_end(chunk, count) - chunk_start(chunk));
    });
}

DecodedStl read_binary_stl(const RegularFile& file, std::span<const std::byte> header,
                           const std::string& path, const StlReadOptions& options) {
    const std::uint32_t count = count_of(header);
    const std::size_t size = binary_stl_header_size + record_size * std::size_t{count};
    // A file that grew since it was opened is read no further than its records.
    const std::size_t present = (std::max(file.size, size) - binary_stl_header_size) / record_size;
    return decode_records(count, present, path, options, [&](std::size_t chunk, std::byte* to) {
        const std::size_t start = chunk_start(chunk), end = chunk_end(chunk, count);
        const auto got = read_at(file, {to, end - start}, start);
        if (!got) throw FatalError("Unable to read " + path + ": " + got.error().message());
        // The file shrank since it was opened.
        if (*got < end - start) throw_truncated_binary_stl(header, start + *got, path);
    });
}

}  // namespace krinconv
