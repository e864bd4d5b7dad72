/*
 * Turns mesh arrays into .krin text without holding the base64 whole. build_document takes byte
 * views of the arrays, and render_krin lays the text out as consecutive runs, each a literal or a
 * payload still to be encoded. KrinText::copy then finds the run at a position and copies or
 * encodes just the stretch asked for. Payload bytes are read again at that point, so the arrays
 * and the document must stay alive and unchanged until the last copy.
 */
#include "write/document.hpp"

#include <algorithm>
#include <cstring>

#include "support/little_endian.hpp"
#include "version.hpp"
#include "write/base64.hpp"
#include "write/yaml_scalar.hpp"

namespace krinconv {

// Frozen: the .krin layout, relied on by the solver's geometry reader and krin.
KrinDocument build_document(std::span<const Point3> vertices,
                            std::span<const TriangleIndices> triangles,
                            const SurfaceTriangles& surfaces) {
    KrinDocument document;
    document.version = "v" + std::string(program_version);
    document.geometry.vertices = little_endian_bytes(vertices);
    document.geometry.triangles = little_endian_bytes(triangles);
    for (const auto& [name, positions] : surfaces)
        document.surfaces.emplace(name, little_endian_bytes(std::span(positions)));
    return document;
}

void KrinText::literal(std::string_view text) {
    // Without empty runs the offsets strictly increase, and a literal's data is never null, which
    // is how copy tells the two kinds apart.
    if (text.empty()) return;
    runs_.push_back({size_, text.size(), text, {}});
    size_ += text.size();
}

void KrinText::payload(std::span<const std::byte> bytes) {
    const std::size_t length = base64_length(bytes.size());
    if (length == 0) return;
    runs_.push_back({size_, length, {}, bytes});
    size_ += length;
}

void KrinText::copy(std::size_t first, std::size_t count, char* out) const {
    if (count == 0) return;
    // The last run starting at or before `first` holds it: with offsets 0, 7 and 9, position 8 is
    // character 1 of the run at 7. Later runs are entered at their start.
    auto run = std::ranges::upper_bound(runs_, first, {}, &Run::offset) - 1;
    for (; count > 0; ++run) {
        const std::size_t from = first - run->offset;
        const std::size_t taken = std::min(count, run->size - from);
        if (run->literal.data() != nullptr)
            std::memcpy(out, run->literal.data() + from, taken);
        else
            base64_slice(run->payload, from, taken, out);
        out += taken;
        first += taken;
        count -= taken;
    }
}

namespace {

// The style of a payload's base64, from the fewest characters that decide it.
ScalarStyle payload_style(std::span<const std::byte> bytes) {
    const std::size_t length = base64_length(bytes.size());
    std::string prefix;
    // Doubles the prefix from 64 characters until the style is settled; the flag says when the
    // prefix is the whole text, and the loop relies on an answer by then.
    for (std::size_t size = 64;; size *= 2) {
        prefix.resize(std::min(size, length));
        base64_slice(bytes, 0, prefix.size(), prefix.data());
        if (const auto style = base64_scalar_style(prefix, prefix.size() == length)) return *style;
    }
}

}  // namespace

KrinText render_krin(const KrinDocument& document) {
    KrinText text;
    const auto scalar = [&](std::string_view value) {
        if (scalar_style(value) == ScalarStyle::plain) {
            text.literal(value);
            return;
        }
        // The string is completed before its view is taken, and its list node keeps its address
        // when more are added or the KrinText is moved.
        std::string& quoted = text.quoted_.emplace_front();
        append_scalar(quoted, value);
        text.literal(quoted);
    };
    const auto line = [&](std::string_view indent, std::string_view key, std::string_view value) {
        text.literal(indent);
        scalar(key);
        text.literal(": ");
        scalar(value);
        text.literal("\n");
    };
    // Base64 holds no quote, so a quoted payload is the payload between quotes.
    const auto payload_line = [&](std::string_view key, std::span<const std::byte> payload) {
        text.literal("  ");
        scalar(key);
        text.literal(": ");
        const bool quoted = payload_style(payload) != ScalarStyle::plain;
        if (quoted) text.literal("'");
        text.payload(payload);
        if (quoted) text.literal("'");
        text.literal("\n");
    };
    line("", "version", document.version);
    text.literal("geometry:\n");
    payload_line("vertices", document.geometry.vertices);
    payload_line("triangles", document.geometry.triangles);
    // A bare "surfaces:" would read as null in YAML, not as an empty mapping.
    if (document.surfaces.empty()) {
        text.literal("surfaces: {}\n");
        return text;
    }
    text.literal("surfaces:\n");
    for (const auto& [name, payload] : document.surfaces) payload_line(name, payload);
    return text;
}

}  // namespace krinconv
