/*
 * Decides from the first 84 bytes and the file size whether a file is binary or text STL, and
 * hands it to the matching decoder. The binary test comes first, because a binary header may also
 * begin with "solid". Messages about dropped triangles and other oddities are printed only after
 * decoding has succeeded, so a failing file gives just its error.
 */
#include "parse/stl_reader.hpp"

#include <algorithm>
#include <ostream>

#include "parse/stl_binary.hpp"
#include "parse/stl_text.hpp"
#include "support/fatal.hpp"
#include "support/text.hpp"

namespace krinconv {
namespace {

void warn_about(const std::string& path, const DecodedStl& decoded, const StlReadOptions& options,
                std::ostream& warnings) {
    if (decoded.ignored_records > 0)
        warnings << path << ": " << decoded.ignored_records << " whole records after the "
                 << decoded.records << " counted ones were ignored\n";
    if (decoded.saturated_corners > 0)
        warnings << path << ": " << decoded.saturated_corners
                 << " corners lie beyond +-21474.83647 units, where the vertex keys saturate: "
                    "they may be joined with other corners there; moving the body nearer the "
                    "origin avoids it\n";
    const auto dropped = static_cast<std::uint32_t>(decoded.dropped);
    // Strictly more than half: 5 of 10 gives 10 > 10 and stays quiet, 6 of 10 gives 12 > 10 and
    // warns. The doubling is done in 64 bits so that it cannot overflow.
    if (dropped > 0 && 2 * std::uint64_t{dropped} > decoded.records)
        warnings << path << ": " << dropped << " of " << decoded.records
                 << " triangles have an area below the limit " << shortest(options.min_area)
                 << " and were left out; the mesh may be in metres (--min-area sets the limit)\n";
}

}  // namespace

DecodedStl read_stl(const std::string& path, const StlReadOptions& options, std::ostream& out,
                    std::ostream& warnings) {
    const auto unreadable = [&](const std::error_code& error) {
        return FatalError("Unable to read " + path + ": " + error.message());
    };
    const auto file = open_regular_file(path);
    if (!file) throw unreadable(file.error());
    // The count is held against the file's size before the rest is read.
    std::byte header[binary_stl_header_size];
    const auto got = read_at(*file, header);
    if (!got) throw unreadable(got.error());
    const std::span<const std::byte> start(header, *got);
    // The read can return more bytes than the size noted at opening if the file grew in between,
    // so the larger value counts.
    const bool binary = holds_binary_stl(start, std::max(file->size, *got));
    if (!binary && !looks_like_text_stl(start))
        throw_truncated_binary_stl(start, std::max(file->size, *got), path);

    DecodedStl decoded;
    if (binary) {
        decoded = read_binary_stl(*file, start, path, options);
    } else {
        auto bytes = read_whole_file(*file);
        if (!bytes) throw unreadable(bytes.error());
        // Noted before the buffer is moved into the decoder. The error path below needs it,
        // together with start, which views the local header array and so survives the decoder
        // overwriting the file's bytes.
        const std::size_t size = bytes->size;
        try {
            decoded = decode_text_stl(std::move(*bytes), path, options);
        } catch (const FatalError&) {
            // Many exporters begin a binary header with "solid" too.
            if (count_spells_no_text(start)) throw_truncated_binary_stl(start, size, path);
            // With a count that text could spell, the file is taken for text and the parser's own
            // message stands.
            throw;
        }
    }
    if (decoded.dropped > 0)
        out << "Found " << decoded.dropped
            << " invalid triangles in STL, they were not added to KRIN\n";
    warn_about(path, decoded, options, warnings);
    return decoded;
}

}  // namespace krinconv
