/*
 * Owns one slot of the native forest table and puts checks and exceptions around the forest3d__
 * calls made on it. Arguments are checked first, then the native call runs, and its failure status
 * or result is turned into an exception or a return value. Two columns, runned_ and mem_idx_, hold
 * one value per block beside the native blocks, so whatever may add blocks must call
 * extend_block_attributes() afterwards, even when the native call failed. The list from
 * divisions() can be fed to the second constructor, which replays it to rebuild the same block
 * order.
 */
#include "forest_handle.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "base/threads.hpp"

namespace orvex::binding {
namespace {

// bad_alloc that says what ran out; nanobind turns it into MemoryError.
class OutOfMemory : public std::bad_alloc {
public:
    explicit OutOfMemory(const char* what) : what_(what) {}
    const char* what() const noexcept override { return what_; }

private:
    // Only the pointer is kept, so the text must outlive the exception; the callers here pass
    // string literals.
    const char* what_;
};

// Shortest text that reads back to the same double.
std::string number_text(double v) {
    // The longest shortest form of a double, such as -1.7976931348623157e+308, has 24 characters,
    // so 32 are enough and the conversion cannot run out of room.
    char buf[32];
    auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
    return std::string(buf, end);
}

template <class T>
std::string triple_text(const std::array<T, 3>& v) {
    auto one = [](T x) {
        if constexpr (std::is_floating_point_v<T>) {
            return number_text(x);
        } else {
            return std::to_string(x);
        }
    };
    return "(" + one(v[0]) + ", " + one(v[1]) + ", " + one(v[2]) + ")";
}

// The slot creation will take, or nothing when the table is full.
std::optional<std::uint64_t> lowest_free_slot() {
    // The constructor asks for this before creating, because a failed creation returns kNoForest
    // and so does not tell which slot it used.
    for (std::uint64_t i = 0; i < kForestSlots; ++i) {
        if (forest3d__get_forest(i) == nullptr) return i;
    }
    return std::nullopt;
}

// Why the search cannot take the point p (forest units), or null when it can.
const char* position_fault(const float* p, float block_size) {
    for (int k = 0; k < 3; ++k) {
        // The test runs on the narrowed value: 1e300 is finite as a double but not as a float.
        if (!std::isfinite(p[k])) return " is not finite in single precision";
        // The search takes the root block coordinate as a 32-bit integer.
        if (!(std::fabs(p[k] / block_size) < 2147483648.0f)) {
            return " lies more than 2^31 root blocks from the origin";
        }
    }
    return nullptr;
}

std::array<float, 3> narrowed(const std::array<double, 3>& v) {
    return {static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2])};
}

// invalid_argument unless `what` holds one value per block of the forest.
void check_one_per_block(std::size_t given, std::uint64_t n_blocks, const char* what) {
    // Both bulk setters call this before their first write, so a refused call leaves the column as
    // it was.
    if (given == n_blocks) return;
    throw std::invalid_argument(
        std::string(what) + " must hold one value per block: the forest has " +
        std::to_string(n_blocks) + " blocks, " + std::to_string(given) + " values are given");
}

}  // namespace

// Checks the arguments, takes a slot, then gives each root block its default attributes. The
// checks come before creation so that a refused argument takes no slot.
ForestHandle::ForestHandle(const std::array<std::int64_t, 3>& root_counts, double block_size,
                           const std::array<bool, 3>& periodic, const std::array<double, 3>& offset,
                           const std::array<double, 3>& scale) {
    std::uint64_t bytes = 10 * sizeof(Block3d);  // creation reserves ten blocks per root
    for (std::int64_t n : root_counts) {
        // The lower bound also makes the cast to unsigned below harmless to the value, since a
        // negative count would otherwise turn into a huge one.
        if (n < 1 || n > std::numeric_limits<std::int32_t>::max()) {
            throw std::invalid_argument("root_counts must each be between 1 and 2147483647, got " +
                                        triple_text(root_counts));
        }
        // Three counts near 2^31 multiply to about 2^93, which would wrap in 64 bits and pass for
        // a small size. The running product is therefore tested at each factor.
        if (__builtin_mul_overflow(bytes, static_cast<std::uint64_t>(n), &bytes)) {
            throw OutOfMemory("root_counts give more root blocks than memory can hold");
        }
    }
    const float size = static_cast<float>(block_size);
    // The narrowed size is tested, not the double: 1e-50 is greater than 0 but becomes 0 as a
    // float. A NaN is caught by isfinite.
    if (!std::isfinite(size) || !(size > 0.0f)) {
        throw std::invalid_argument(
            "block_size must be finite and greater than 0 in single precision, got " +
            number_text(block_size));
    }
    // Checked here so that a full table is an exception, not a native diagnostic.
    const auto free_slot = lowest_free_slot();
    if (!free_slot) {
        throw std::runtime_error(
            "cannot create a forest: all " + std::to_string(kForestSlots) +
            " forest slots are in use; a forest keeps its slot while it or one of its PyBlock "
            "handles (such as a key of BodyIBMNodes.nodes_per_block) is referenced");
    }
    const std::uint64_t counts[3] = {static_cast<std::uint64_t>(root_counts[0]),
                                     static_cast<std::uint64_t>(root_counts[1]),
                                     static_cast<std::uint64_t>(root_counts[2])};
    const std::uint8_t flags[3] = {periodic[0], periodic[1], periodic[2]};
    const auto off = narrowed(offset);
    const auto scl = narrowed(scale);
    slot_ = forest3d__create(counts, flags, size, off.data(), scl.data());
    if (slot_ == kNoForest) {
        // The root blocks could not be stored; the native side keeps the slot taken.
        forest3d__free(*free_slot);
        throw OutOfMemory("not enough memory for the root blocks of the forest");
    }
    // The destructor does not run for an object whose constructor throws, so the slot has to be
    // given back here when the columns cannot grow.
    try {
        extend_block_attributes();
    } catch (...) {
        forest3d__free(slot_);
        throw;
    }
}

// Rebuilds a forest from its root settings, the list made by divisions() and one flag and memory
// index per block. The delegated constructor has finished by the time the body runs, so the
// destructor frees the slot if anything below throws.
ForestHandle::ForestHandle(const std::array<std::int64_t, 3>& root_counts, double block_size,
                           const std::array<bool, 3>& periodic, const std::array<double, 3>& offset,
                           const std::array<double, 3>& scale,
                           std::span<const std::int64_t> divided, std::span<const bool> runned,
                           std::span<const std::int64_t> mem_idx)
    : ForestHandle(root_counts, block_size, periodic, offset, scale) {
    // Each division repeats one of the original's in its order, so balance
    // finds its neighbours divided already and the children land where they were.
    for (std::size_t k = 0; k < divided.size(); ++k) {
        const std::uint64_t before = n_blocks();
        const std::int64_t idx = divided[k];
        // The range tests must come first, because block() reads the index unchecked. The bound is
        // the count before this division, so an entry can name a block made by an earlier entry
        // but not by a later one.
        if (idx < 0 || static_cast<std::uint64_t>(idx) >= before || !block(idx).is_leaf()) {
            throw std::invalid_argument("division " + std::to_string(k) + " names block " +
                                        std::to_string(idx) +
                                        ", which is not a leaf of the forest made so far");
        }
        divide(idx);
        // One division adds exactly 8 blocks. If balance had to divide a neighbour as well, at
        // least 16 appear: from 8 blocks the count goes to 24 instead of 16, and later indices
        // would no longer mean the same blocks.
        if (n_blocks() != before + 8) {
            throw std::invalid_argument("division " + std::to_string(k) + " of block " +
                                        std::to_string(idx) +
                                        " needs others first: the divisions are out of order");
        }
    }
    const std::uint64_t n = n_blocks();
    // Tested here before either setter runs, so that the message can report both lengths against
    // the block count.
    if (runned.size() != n || mem_idx.size() != n) {
        throw std::invalid_argument("the divisions make " + std::to_string(n) + " blocks, but " +
                                    std::to_string(runned.size()) + " flags and " +
                                    std::to_string(mem_idx.size()) + " memory indices are given");
    }
    // Replaces the defaults, flag 1 and memory index i, that the divisions gave each block.
    set_runned_flags(runned);
    set_mem_indices(mem_idx);
}

// Ends the life of the native blocks, so a reference from block() or an address from forest_addr()
// must not be used afterwards.
ForestHandle::~ForestHandle() { forest3d__free(slot_); }

std::uint64_t ForestHandle::n_blocks() const { return forest3d__n_blocks(slot_); }

std::int32_t ForestHandle::max_lvl() const { return forest3d__max_lvl(slot_); }

float ForestHandle::block_size() const { return forest3d__block_size(slot_); }

std::uintptr_t ForestHandle::forest_addr() const {
    return reinterpret_cast<std::uintptr_t>(forest3d__get_forest(slot_));
}

// Turns an index from Python into one that block() and the columns can take. Negative indices are
// refused, not counted from the end, and the message shows the value as it was given.
std::uint64_t ForestHandle::checked_index(std::int64_t idx) const {
    const std::uint64_t n = n_blocks();
    if (idx < 0 || static_cast<std::uint64_t>(idx) >= n) {
        throw std::out_of_range("block index " + std::to_string(idx) +
                                " out of range: the forest has " + std::to_string(n) + " blocks");
    }
    return static_cast<std::uint64_t>(idx);
}

// The native result is dereferenced without a test, so idx must be below n_blocks(). An index that
// comes from a caller goes through checked_index() or an equal test first.
const Block3d& ForestHandle::block(std::uint64_t idx) const {
    return *forest3d__get_block(slot_, idx);
}

void ForestHandle::divide(std::int64_t idx) {
    const std::uint64_t i = checked_index(idx);
    if (!block(i).is_leaf()) {
        throw std::invalid_argument("block " + std::to_string(i) + " is already divided");
    }
    // Refused up front so that the caller gets an exception naming the block. A block one level
    // above kMaxLevel can still be divided.
    if (block3d__lvl(&block(i)) >= orvex::kMaxLevel) {
        throw std::invalid_argument("block " + std::to_string(i) + " has level " +
                                    std::to_string(orvex::kMaxLevel) +
                                    ", the deepest a forest supports");
    }
    forest3d__divide_block(slot_, i);
    // Balancing may have divided neighbours even when this block failed.
    extend_block_attributes();
    // The outcome is read from the block itself: it is still a leaf exactly when it got no
    // children. This comes after the columns have grown, so they match the forest even when the
    // exception leaves here.
    if (block(i).is_leaf()) {
        throw std::runtime_error("block " + std::to_string(i) +
                                 " could not be divided; see the diagnostic on stderr");
    }
}

// Looks up one point given in forest units. A point the search cannot take is an exception, while
// a search that finds no block gives an empty result.
std::optional<std::uint64_t> ForestHandle::find_block(const std::array<double, 3>& pos,
                                                      std::optional<std::int64_t> lvl) const {
    const auto p = narrowed(pos);
    if (const char* fault = position_fault(p.data(), block_size())) {
        throw std::invalid_argument("position " + triple_text(pos) + fault);
    }
    // Must come before the cast to 8 bits below, where 300 would turn into 44 and pass for another
    // level. Without a level the search receives -1.
    if (lvl) check_level(*lvl, "lvl");
    const Block3d* b =
        forest3d__find_block_by_pos(slot_, p.data(), lvl ? static_cast<std::int8_t>(*lvl) : -1);
    if (b == nullptr) return std::nullopt;
    return b->idx;
}

// Fills out[i] for each row of pos, with an optional level per row when lvls is not null. When it
// throws, the batches without a faulty row may already have been written, so out must not be used
// then.
void ForestHandle::find_blocks(const float* pos, std::uint64_t n, const std::int8_t* lvls,
                               std::int64_t* out) const {
    const float size = block_size();
    // Searches only read the forest: batches of points go to every thread,
    // each checked before it is searched. The first faulty row of all is
    // the one reported.
    constexpr std::uint64_t batch = 8192;
    const std::size_t n_batches = orvex::batches_of(n, batch);
    // One entry per batch, so no two threads write the same one; the value n, which is no valid
    // row, means that the batch had no fault.
    std::vector<std::uint64_t> faulty(n_batches, n);
    orvex::for_each_batch(n_batches, [&](std::size_t b) {
        // The last batch takes what is left: with n = 20000 the batches start at 0, 8192 and
        // 16384, and the last has 3616 points.
        const std::uint64_t first = b * batch, count = std::min(batch, n - first);
        for (std::uint64_t i = first; i < first + count; ++i) {
            if (position_fault(pos + 3 * i, size) != nullptr) {
                // Leaves this batch only. The others still run, which is what lets the lowest
                // faulty row be found whatever order the threads finish in.
                faulty[b] = i;
                return;
            }
        }
        forest3d__find_blocks(slot_, pos + 3 * first, count,
                              lvls != nullptr ? lvls + first : nullptr, out + first);
    });
    const auto first_fault = std::ranges::min_element(faulty);
    // With n = 0 there are no batches and min_element returns end(), so that test must come before
    // the dereference.
    if (first_fault == faulty.end() || *first_fault == n) return;
    const float* p = pos + 3 * *first_fault;
    throw std::invalid_argument("positions[" + std::to_string(*first_fault) + "] " +
                                triple_text(std::array<double, 3>{p[0], p[1], p[2]}) +
                                position_fault(p, size));
}

// Scans the whole surface before a native call gets it, and reports the first bad vertex or
// triangle. An empty surface passes.
void ForestHandle::check_surface(const float* vertices, std::uint64_t n_vertices,
                                 const std::uint32_t* triangles, std::uint64_t n_triangles) {
    for (std::uint64_t i = 0; i < n_vertices; ++i) {
        const float* v = vertices + 3 * i;
        if (!std::isfinite(v[0]) || !std::isfinite(v[1]) || !std::isfinite(v[2])) {
            throw std::invalid_argument("vertices[" + std::to_string(i) + "] " +
                                        triple_text(std::array<double, 3>{v[0], v[1], v[2]}) +
                                        " is not finite");
        }
    }
    constexpr std::uint64_t kMost = std::numeric_limits<std::uint32_t>::max();
    if (n_triangles > kMost || n_vertices > kMost) {
        throw std::invalid_argument(
            "more than 4294967295 " +
            std::string(n_triangles > kMost ? "triangles: " : "vertices: ") +
            std::to_string(std::max(n_triangles, n_vertices)));
    }
    for (std::uint64_t i = 0; i < n_triangles; ++i) {
        const std::uint32_t* t = triangles + 3 * i;
        for (int j = 0; j < 3; ++j) {
            // With 8 vertices the valid numbers are 0 to 7. With none, the first triangle is
            // refused.
            if (t[j] >= n_vertices) {
                throw std::invalid_argument(
                    "triangles[" + std::to_string(i) + "] " +
                    triple_text(std::array<std::uint32_t, 3>{t[0], t[1], t[2]}) + " names vertex " +
                    std::to_string(t[j]) + ", but there are " + std::to_string(n_vertices) +
                    " vertices");
            }
        }
    }
}

// Refines to one common level when levels is null, otherwise to the levels in that array, in which
// case level is not checked. Returns the count that the native call stores in made.
std::uint64_t ForestHandle::refine_to_surface(const float* vertices, std::uint64_t n_vertices,
                                              const std::uint32_t* triangles,
                                              std::uint64_t n_triangles, const std::int8_t* levels,
                                              std::int64_t level, double margin) {
    if (levels == nullptr) check_level(level, "level");
    // NaN needs the isfinite test, since it would pass the comparison with 0.
    if (!std::isfinite(margin) || margin < 0.0) {
        throw std::invalid_argument("margin must be finite and at least 0, got " +
                                    number_text(margin));
    }
    check_surface(vertices, n_vertices, triangles, n_triangles);
    std::uint64_t made = 0;
    const bool failed =
        forest3d__refine_to_surface(slot_, vertices, n_vertices, triangles, n_triangles, levels,
                                    static_cast<std::int32_t>(level), margin, &made) != 0;
    // Comes before the failure is reported, so that the columns cover every block the forest holds
    // when the exception leaves.
    extend_block_attributes();
    if (failed) throw OutOfMemory("not enough memory to refine the forest to the surface");
    return made;
}

std::uint64_t ForestHandle::refine_box(const std::array<double, 3>& lower,
                                       const std::array<double, 3>& upper, std::int64_t level) {
    // The finite test must come before the order test, because a comparison with NaN is false and
    // would let it through. Equal corners pass, so a box may be flat or a single point.
    for (int k = 0; k < 3; ++k) {
        if (!std::isfinite(lower[k]) || !std::isfinite(upper[k])) {
            throw std::invalid_argument("the box corners must be finite, got lower " +
                                        triple_text(lower) + ", upper " + triple_text(upper));
        }
        if (lower[k] > upper[k]) {
            throw std::invalid_argument("the box has lower above upper along " +
                                        std::string(1, "xyz"[k]) + ": lower " + triple_text(lower) +
                                        ", upper " + triple_text(upper));
        }
    }
    check_level(level, "level");
    std::uint64_t made = 0;
    const bool failed = forest3d__refine_box(slot_, lower.data(), upper.data(),
                                             static_cast<std::int32_t>(level), &made) != 0;
    // As in refine_to_surface(), the columns catch up with the forest before a failure is thrown.
    extend_block_attributes();
    if (failed) throw OutOfMemory("not enough memory to refine the forest in the box");
    return made;
}

// Writes the native answer to out for the side chosen by outside. The forest is not changed, so
// the columns need no growing.
void ForestHandle::mark_side(const float* vertices, std::uint64_t n_vertices,
                             const std::uint32_t* triangles, std::uint64_t n_triangles,
                             bool outside, std::uint8_t* out) const {
    check_surface(vertices, n_vertices, triangles, n_triangles);
    std::uint64_t n_open = 0;
    if (forest3d__mark_side(slot_, vertices, n_vertices, triangles, n_triangles, outside ? 1 : 0,
                            out, &n_open) != 0) {
        throw OutOfMemory("not enough memory to find the blocks on one side of the surface");
    }
    // The open edges are known only after the native call, which has received out by then; when
    // this throws, the contents of out must not be used.
    if (n_open != 0) {
        throw std::invalid_argument("the surface is not closed: " + std::to_string(n_open) +
                                    (n_open == 1 ? " open edge" : " open edges"));
    }
}

// Describes the whole tree in a single pass over the block array. The caller provides room for
// n_blocks() entries in each array and three times as many in corner.
void ForestHandle::block_arrays(std::int32_t* level, std::int64_t* parent,
                                std::int64_t* first_child, double* corner) const {
    const std::uint64_t n = n_blocks();
    for (std::uint64_t i = 0; i < n; ++i) {
        const Block3d& b = block(i);
        // A parent always comes before its children in the block array.
        parent[i] = b.parent != nullptr ? static_cast<std::int64_t>(b.parent->idx) : -1;
        // The parent's level was written earlier in this loop: a root gets 0, its children 1,
        // their children 2.
        level[i] = b.parent != nullptr ? level[parent[i]] + 1 : 0;
        // Only the first child is recorded, and -1 marks a leaf.
        first_child[i] = b.is_leaf() ? -1 : static_cast<std::int64_t>(b.children[0]->idx);
        for (int k = 0; k < 3; ++k) corner[3 * i + k] = b.pos[k];
    }
}

// Recovers the order of divisions from the block array alone. Roots come first and each division
// appends 8 siblings, so the k-th group of 8 belongs to the k-th block divided. With 2 roots and
// 18 blocks, the blocks at 2 and 10 are read and their parents are the two entries.
std::vector<std::int64_t> ForestHandle::divisions() const {
    const auto counts = root_counts();
    const std::uint64_t roots = counts[0] * counts[1] * counts[2];
    const std::uint64_t n = n_blocks();
    std::vector<std::int64_t> divided;
    divided.reserve((n - roots) / 8);
    for (std::uint64_t i = roots; i < n; i += 8) {
        divided.push_back(static_cast<std::int64_t>(block(i).parent->idx));
    }
    return divided;
}

std::string ForestHandle::to_obj(bool physical) const {
    // The native text is released with free, and the unique_ptr does so even if building the
    // string below throws.
    std::unique_ptr<char, decltype(&std::free)> text(forest3d__to_obj(slot_, physical ? 1 : 0),
                                                     &std::free);
    if (!text) {
        throw std::runtime_error("the OBJ export failed; see the diagnostic on stderr");
    }
    return std::string(text.get());
}

std::array<std::uint64_t, 3> ForestHandle::root_counts() const {
    const Forest3d& f = *forest3d__get_forest(slot_);
    return {f.root_counts[0], f.root_counts[1], f.root_counts[2]};
}

std::array<bool, 3> ForestHandle::periodic() const {
    const Forest3d& f = *forest3d__get_forest(slot_);
    return {f.periodic[0], f.periodic[1], f.periodic[2]};
}

std::array<float, 3> ForestHandle::offset() const {
    const Forest3d& f = *forest3d__get_forest(slot_);
    return {f.offset[0], f.offset[1], f.offset[2]};
}

std::array<float, 3> ForestHandle::scale() const {
    const Forest3d& f = *forest3d__get_forest(slot_);
    return {f.scale[0], f.scale[1], f.scale[2]};
}

void ForestHandle::set_runned(std::int64_t idx, bool flag) {
    // The index is checked first because the column itself writes without a range test.
    runned_.set(checked_index(idx), flag ? 1 : 0);
}

void ForestHandle::set_mem_idx(std::int64_t idx, std::int64_t value) {
    mem_idx_.set(checked_index(idx), value);
}

void ForestHandle::set_runned_flags(std::span<const bool> runned) {
    check_one_per_block(runned.size(), n_blocks(), "flags");
    for (std::size_t i = 0; i < runned.size(); ++i) runned_.set(i, runned[i] ? 1 : 0);
}

void ForestHandle::set_mem_indices(std::span<const std::int64_t> mem_idx) {
    check_one_per_block(mem_idx.size(), n_blocks(), "indices");
    for (std::size_t i = 0; i < mem_idx.size(); ++i) mem_idx_.set(i, mem_idx[i]);
}

// Grows both columns to the current block count. Values already there are kept and only new
// indices are filled: going from 8 to 16 blocks, block 8 gets flag 1 and memory index 8. Nothing
// happens when no block was added, so calling it once too often does no harm. If a view still
// shares a column, growth moves the values to new storage and that view stops following them.
void ForestHandle::extend_block_attributes() {
    const std::uint64_t n = n_blocks();
    runned_.grow(n, [](std::size_t) { return std::uint8_t{1}; });
    mem_idx_.grow(n, [](std::size_t i) { return static_cast<std::int64_t>(i); });
}

}  // namespace orvex::binding
