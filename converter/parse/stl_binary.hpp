#pragma once
// Binary STL: 80-byte header, u32 count, 50-byte records.
#include <cstddef>
#include <span>
#include <string>

#include "parse/decoded_stl.hpp"

namespace krinconv {

inline constexpr std::size_t binary_stl_header_size = 84;

// True when a file of `size` bytes that starts with `start` (its first bytes,
// up to the header's 84) holds the header and every record the header counts.
bool holds_binary_stl(std::span<const std::byte> start, std::size_t size);

// True when `start` holds the whole header and its count has a byte that no
// text holds (NUL to backspace): the count of every binary file of fewer than
// 9 * 2^24 triangles has one, a count spelt by text never.
bool count_spells_no_text(std::span<const std::byte> start);

// Throws the FatalError of a file of `size` bytes starting with `start` that
// does not hold its counted records: "Index out of range in {path}: ..." for
// the header or for the first missing record, then a line naming the file and
// the record. Precondition: !holds_binary_stl(start, size).
[[noreturn]] void throw_truncated_binary_stl(std::span<const std::byte> start, std::size_t size,
                                             const std::string& path);

// Decodes a whole binary STL file held in `bytes` into a list of its own,
// chunk by chunk on every core. `path` only names the file in messages.
// Throws what throw_truncated_binary_stl throws, before any record is
// decoded, and what RecordKeeper::checked throws, for the first fault in
// record order.
DecodedStl decode_binary_stl(std::span<const std::byte> bytes, const std::string& path,
                             const StlReadOptions& options);

// decode_binary_stl of `file`, read chunk by chunk on every core into memory
// of each thread's own, where the records are checked while they are still
// in the cache. `header` is the
// file's first 84 bytes. Precondition: holds_binary_stl(header, file.size).
// Throws FatalError "Unable to read {path}: {error}" when a read fails, the
// truncation error when the file ended early (it shrank since it was opened),
// both before any record's error, and what decode_binary_stl throws.
DecodedStl read_binary_stl(const RegularFile& file, std::span<const std::byte> header,
                           const std::string& path, const StlReadOptions& options);

}  // namespace krinconv
