#include "parse/stl_binary.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "process/vertex_key.hpp"
#include "support/fatal.hpp"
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

DecodedStl decode_binary_stl(FileBytes file, const std::string& path,
                             const StlReadOptions& options) {
    const std::span<const std::byte> bytes = file.bytes();
    if (!holds_binary_stl(bytes, bytes.size()))
        throw_truncated_binary_stl(bytes, bytes.size(), path);
    const std::uint32_t count = count_of(bytes);

    // Records are checked on every core in fixed chunks, and each chunk's kept
    // triangles packed at the start of its own records. Kept triangle k then
    // goes to bytes 48k to 48k + 47, which lie before record k's own bytes at
    // 84 + 50k: each chunk's block moves down once the blocks it lands on
    // have moved away, so the list overwrites only what was read.
    RecordKeeper keeper(file.data.get(), options, path);
    std::byte* const base = file.data.get();
    constexpr std::size_t grain = 16384;
    const std::size_t chunks = chunks_of(count, grain);
    const auto source = [&](std::size_t chunk) {
        return binary_stl_header_size + record_size * grain * chunk;
    };
    std::vector<std::vector<std::uint32_t>> dropped(chunks);
    std::vector<std::uint64_t> saturated(chunks);
    // The first record that breaks the rule throws: chunks stop at their first.
    for_each_chunk(chunks, [&](std::size_t chunk, unsigned) {
        std::byte* packed = base + source(chunk);
        const std::size_t end = std::min<std::size_t>(count, (chunk + 1) * grain);
        for (std::size_t i = chunk * grain; i < end; ++i) {
            const std::byte* record = base + binary_stl_header_size + record_size * i;
            const StlTriangle triangle =
                keeper.checked(point_at(record + 12), point_at(record + 24), point_at(record + 36),
                               point_at(record), 0, static_cast<std::uint32_t>(i));
            if (!keeper.keeps(triangle)) {
                dropped[chunk].push_back(static_cast<std::uint32_t>(i));
                continue;
            }
            saturated[chunk] += static_cast<std::uint64_t>(saturated_corners(triangle));
            std::memcpy(packed, &triangle, sizeof triangle);  // at or before the record
            packed += sizeof triangle;
        }
    });
    std::vector<std::size_t> target(chunks + 1);  // where each chunk's block goes
    for (std::size_t chunk = 0; chunk < chunks; ++chunk) {
        const std::size_t records = std::min<std::size_t>(count - chunk * grain, grain);
        target[chunk + 1] = target[chunk] + sizeof(StlTriangle) * (records - dropped[chunk].size());
        keeper.count_saturated(saturated[chunk]);
        keeper.kept_in_place(records, dropped[chunk]);
    }
    const auto moved = std::make_unique<std::atomic<bool>[]>(chunks);
    for_each_chunk(chunks, [&](std::size_t chunk, unsigned) {
        // Chunks are handed out in order, so the ones waited for are under way;
        // blocks that lie wholly above this one's target are not waited for,
        // or every move would wait for the one before it.
        for (std::size_t below = chunk; below-- > 0;) {
            const std::size_t block_end = source(below) + target[below + 1] - target[below];
            if (block_end <= target[chunk]) break;
            if (source(below) < target[chunk + 1]) moved[below].wait(false);
        }
        std::memmove(base + target[chunk], base + source(chunk), target[chunk + 1] - target[chunk]);
        moved[chunk].store(true);
        moved[chunk].notify_all();
    });
    const std::size_t present = (bytes.size() - binary_stl_header_size) / record_size;
    DecodedStl decoded = keeper.finish(std::move(file));
    decoded.ignored_records = present - count;
    return decoded;
}

}  // namespace krinconv
