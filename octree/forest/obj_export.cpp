// Frozen: the OBJ text and the diagnostic texts of this file, byte for byte, relied on
// by the road's blocks.obj and the solver's logs.
#include "forest/obj_export.hpp"

#include <array>
#include <bit>
#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>
#include <charconv>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include "base/diagnostics.hpp"
#include "forest/geometry.hpp"
#include "base/heap_array.hpp"
#include "forest/table.hpp"

namespace orvex {
namespace {

using Point = std::array<float, 3>;
using Line = std::pair<std::uint64_t, std::uint64_t>;

// Corner k of a block: x from bit 1, y from bit 0, z from bit 2.
constexpr int corner_axis_bit[3] = {1, 0, 2};

// Corner pairs that differ in exactly one bit, each listed once. The numbers follow
// corner_axis_bit, so {0, 1} runs along y and {0, 2} along x.
template <int D>
constexpr auto edges() {
    if constexpr (D == 2) {
        return std::array<std::pair<int, int>, 4>{{{0, 1}, {0, 2}, {1, 3}, {2, 3}}};
    } else {
        return std::array<std::pair<int, int>, 12>{{{0, 1},
                                                    {0, 2},
                                                    {0, 4},
                                                    {1, 3},
                                                    {1, 5},
                                                    {2, 3},
                                                    {2, 6},
                                                    {3, 7},
                                                    {4, 5},
                                                    {4, 6},
                                                    {5, 7},
                                                    {6, 7}}};
    }
}

struct Outline {
    std::vector<Point> vertices;  // in order of first appearance
    // Numbers are zero-based indices into vertices; the shift to OBJ numbering happens when the
    // text is written.
    std::vector<Line> lines;      // smaller vertex number first
};

struct PointBits {
    // Hashes the stored bits, as SameBits compares them, so equal keys always hash alike. The
    // final shift folds high bits into the low ones.
    std::size_t operator()(const Point& p) const {
        std::uint64_t h = 0;
        for (float v : p) h = (h ^ std::bit_cast<std::uint32_t>(v)) * 0x100000001b3ull;
        return static_cast<std::size_t>(h ^ (h >> 29));
    }
};

// Bit-for-bit equality, so that vertices are merged exactly as stored.
struct SameBits {
    bool operator()(const Point& a, const Point& b) const {
        for (int k = 0; k < 3; ++k) {
            // Comparing bits keeps 0.0 and -0.0 apart and lets a nan match itself, unlike float
            // ==.
            if (std::bit_cast<std::uint32_t>(a[k]) != std::bit_cast<std::uint32_t>(b[k]))
                return false;
        }
        return true;
    }
};

// Vertices and lines of every block, in root-block units. Allocation failures
// of the working lists surface as bad_alloc.
template <int D>
Outline collect(const Forest<D>& f) {
    // Divided blocks are outlined along with their children. A single 2-D root gives 4 vertices
    // and 4 lines; once divided into four leaves it gives 9 vertices and 16 lines, the 4 long
    // edges of the root plus 12 short ones.
    Outline out;
    boost::unordered_flat_map<Point, std::uint64_t, PointBits, SameBits> numbers;
    boost::unordered_flat_set<Line> seen;
    constexpr int n_corners = DimTraits<D>::n_children;
    for (std::uint64_t i = 0; i < f.blocks.len; ++i) {
        const Block<D>& b = f.blocks.data[i];
        const float e = half_power(block_level<D>(&b));
        std::uint64_t corner_number[n_corners];
        for (int c = 0; c < n_corners; ++c) {
            Point p{0.0f, 0.0f, 0.0f};
            for (int k = 0; k < D; ++k) {
                // In 2-D, corner 2 has bit 1 set and bit 0 clear, so it sits at (x + e, y). Blocks
                // share a vertex only if their sums agree to the last bit, which is why merging is
                // done in root-block units, before any scaling.
                p[k] = (c >> corner_axis_bit[k]) & 1 ? b.pos[k] + e : b.pos[k];
            }
            // The size is read before the push, so a new point gets the index it is about to
            // occupy; a known point keeps its old number.
            const auto [at, added] = numbers.try_emplace(p, out.vertices.size());
            if (added) out.vertices.push_back(p);
            corner_number[c] = at->second;
        }
        for (const auto& [a, z] : edges<D>()) {
            // Ordering the ends makes an edge met from either direction the same key.
            const Line line = std::minmax(corner_number[a], corner_number[z]);
            // The set only filters duplicates; the vector keeps first-seen order, so the output
            // does not depend on hashing.
            if (seen.insert(line).second) out.lines.push_back(line);
        }
    }
    return out;
}

// Scales in place after merging, so vertex numbers stay valid. Only D coordinates are touched,
// which leaves z at 0 in 2-D.
template <int D>
void convert(const Forest<D>& f, bool physical, std::vector<Point>& vertices) {
    for (Point& p : vertices) {
        for (int k = 0; k < D; ++k) {
            p[k] =
                physical ? f.offset[k] + f.scale[k] * (f.block_size * p[k]) : p[k] * f.block_size;
        }
    }
}

// Text growing on the C heap, in a block its caller can free(); `failed`
// sticks after the first allocation failure.
class Text {
public:
    ~Text() { heap_release(buf_); }
    void put(std::string_view s) {
        // Once failed, later puts do nothing, so a caller can write everything and check failed()
        // once at the end. A piece is appended whole or not at all.
        if (failed_ || !make_room(s.size())) {
            failed_ = true;
            return;
        }
        std::memcpy(buf_.data + buf_.len, s.data(), s.size());
        buf_.len += s.size();
    }
    void put(float v) {
        char tmp[64];
        // Fixed format without a precision writes the shortest digits that read back as the same
        // float, and no exponent: 0.5 stays 0.5.
        put(std::string_view(
            tmp, std::to_chars(tmp, tmp + sizeof tmp, v, std::chars_format::fixed).ptr - tmp));
    }
    void put(std::uint64_t v) {
        // The largest u64 has 20 digits, so the buffer suffices.
        char tmp[24];
        put(std::string_view(tmp, std::to_chars(tmp, tmp + sizeof tmp, v).ptr - tmp));
    }
    bool failed() const { return failed_; }
    // Hands the text to the caller.
    char* release() {
        char* data = buf_.data;
        // Leaves an empty array behind so that the destructor does not free the text just handed
        // out.
        buf_ = empty_heap_array<char>();
        return data;
    }

private:
    bool make_room(std::size_t extra) {
        if (buf_.len + extra <= buf_.cap) return true;
        // Growing by about half keeps repeated small appends cheap. The first 17-byte heading
        // takes the capacity through 1, 2, 4, 7 and 11 to 17.
        const std::uint64_t cap = grown_capacity(buf_.cap, buf_.len + extra);
        void* data = c_heap::resize_freeable(buf_.data, cap);
        // buf_ still holds the old block here, so the destructor can release it.
        if (data == nullptr) return false;
        buf_.data = static_cast<char*>(data);
        buf_.cap = cap;
        return true;
    }

    HeapArray<char> buf_ = empty_heap_array<char>();
    bool failed_ = false;
};

void report(std::string_view what, std::string_view tail) {
    Diagnostic().text(what).error(Error::OutOfMemory).text(tail);
}

}  // namespace

template <int D>
char* blocks_to_obj(std::uint64_t forest_idx, std::int32_t physical) {
    const Forest<D>* f = forest_or_report<D>(forest_idx);
    if (f == nullptr) return nullptr;
    Outline outline;
    // Containers inside collect are destroyed during unwinding, so only the diagnostic is left to
    // do.
    try {
        outline = collect<D>(*f);
    } catch (const std::bad_alloc&) {
        report("error: Error getting obj data ", ".\n\n");
        return nullptr;
    }
    convert<D>(*f, physical != 0, outline.vertices);

    Text text;
    text.put("## Octree blocks\n");
    text.put("\n## Vertices\n");
    for (const Point& p : outline.vertices) {
        text.put("v ");
        text.put(p[0]);
        text.put(" ");
        text.put(p[1]);
        text.put(" ");
        text.put(p[2]);
        text.put("\n");
    }
    text.put("\n## Lines\n");
    for (const auto& [i, j] : outline.lines) {
        text.put("l ");
        // OBJ numbers vertices from 1, so the stored line (0, 1) becomes "l 1 2".
        text.put(i + 1);
        text.put(" ");
        text.put(j + 1);
        text.put("\n");
    }
    // Checked before the terminator is added, because the two failures have different diagnostics.
    // On either return the destructor of text releases the partial buffer.
    if (text.failed()) {
        report("error: Error writing obj data to buffer ", ".\n\n");
        return nullptr;
    }
    // The explicit length is needed: a view built from "\0" alone would be empty and append
    // nothing.
    text.put(std::string_view("\0", 1));
    if (text.failed()) {
        report("error: Error adding null terminated to buffer ", ".\n\n");
        return nullptr;
    }
    return text.release();
}

template char* blocks_to_obj<2>(std::uint64_t, std::int32_t);
template char* blocks_to_obj<3>(std::uint64_t, std::int32_t);

}  // namespace orvex
