// orvex._zorvex.octree: PyForest and PyBlock over the native 3-D block forest.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/array.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/variant.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "arguments.hpp"
#include "base/threads.hpp"
#include "forest_handle.hpp"
#include "node_sources.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using orvex::binding::AnyVector;
using orvex::binding::Arg;
using orvex::binding::Expected;
using orvex::binding::Flag;
using orvex::binding::Flags;
using orvex::binding::ForestHandle;
using orvex::binding::Indices;
using orvex::binding::Points;
using orvex::binding::refuse;
using orvex::binding::take;
using orvex::binding::Triangles;
using orvex::binding::values;

// Supplies the wording for a ForestHandle pointer read from Python, which take<ForestHandle*>
// needs when a PyBlock state is restored. As an explicit specialization it must be declared before
// the first use that would instantiate Expected<ForestHandle*>, so it stands ahead of the
// functions below.
template <>
struct orvex::binding::Expected<ForestHandle*> {
    static constexpr const char* text = "a PyForest";
};

namespace {

// A block named by index, because division moves the native block array.
// Holding the PyForest keeps the slot, and so the index, valid.
struct BlockHandle {
    // Counts as a Python reference to the forest, so `owner` cannot dangle while this handle
    // lives. Whoever builds a BlockHandle must pass the object that really holds `owner`, since
    // nothing here compares the two.
    nb::object forest;  // the PyForest that `owner` lives in
    ForestHandle* owner;
    // Must have been below the block count when the handle was made. It stays valid afterwards
    // because divisions append blocks and no method of ForestHandle removes one.
    std::uint64_t idx;

    // Looks the block up afresh on each call. The reference is good until the next division, so
    // callers use it within one method and keep the index, not the address.
    const Block3d& record() const { return owner->block(idx); }
};

using ForestSelf = nb::pointer_and_handle<ForestHandle>;

// A new numpy array of `rows` values, or of rows x `columns` values, that owns
// its memory; and its data.
template <class T>
std::pair<nb::ndarray<nb::numpy, T>, T*> new_array(std::size_t rows, std::size_t columns = 0) {
    // With columns 0 the array is one-dimensional and holds `rows` values; otherwise it holds rows
    // * columns, so 9 blocks with 3 columns take 27. make_unique<T[]> also zeroes the values.
    auto values = std::make_unique<T[]>(columns == 0 ? rows : rows * columns);
    // The capsule is built while `values` still owns the memory: if making it throws, the
    // unique_ptr frees the array. The deleter uses delete[] to match make_unique<T[]>.
    nb::capsule owner(values.get(), [](void* p) noexcept { delete[] static_cast<T*>(p); });
    // Ownership passes to the capsule here. Releasing earlier would leave the array without an
    // owner if the capsule failed, and not releasing would free it twice.
    T* data = values.release();
    const std::size_t shape[2] = {rows, columns};
    // The array object keeps a reference to `owner`, so the memory lives as long as numpy uses it,
    // while the bare pointer is for filling it before the return. For one dimension the second
    // shape entry is not read.
    return {nb::ndarray<nb::numpy, T>(data, columns == 0 ? 1 : 2, shape, owner), data};
}

// Narrows one integer column to int8 after checking each value in its own type T. T must match the
// array's dtype exactly, because the data pointer is cast without a check here; checked_levels
// makes that match.
template <class T>
std::vector<std::int8_t> copy_levels(const AnyVector& lvls, const char* name) {
    const T* data = static_cast<const T*>(lvls.data());
    // Counted in elements, not bytes, and possibly not 1. For a view of every second value the
    // stride is 2 and row 3 reads data[6]; for a reversed view it is negative, which is why the
    // row number is made signed before the product.
    const std::int64_t stride = lvls.stride(0);
    std::vector<std::int8_t> out(lvls.shape(0));
    for (std::size_t i = 0; i < out.size(); ++i) {
        const T v = data[static_cast<std::int64_t>(i) * stride];
        // The check has to come before the narrowing: 256 cast to int8 becomes 0 and would pass as
        // a level. After it the value is at most kMaxLevel, which int8 holds. The row number goes
        // into the message.
        orvex::binding::check_level(v, name, i);
        out[i] = static_cast<std::int8_t>(v);
    }
    return out;
}

// The levels of the integer array `name` of any width, one per row of `rows`
// (n of them), checked one by one; `given` is the argument as passed and
// `expected` what it must be.
std::vector<std::int8_t> checked_levels(const AnyVector& lvls, nb::handle given, std::size_t n,
                                        const char* name, const char* rows,
                                        const std::string& expected) {
    // The native calls take the levels as a bare pointer and read one per row, so a shorter array
    // would be read past its end. After this test the returned vector has exactly n entries.
    if (lvls.shape(0) != n) {
        throw std::invalid_argument(std::string(name) + " has " + std::to_string(lvls.shape(0)) +
                                    " rows, " + rows + " " + std::to_string(n));
    }
    using Code = nb::dlpack::dtype_code;
    // The array type leaves the element type open, so it is found at run time and turned into one
    // of eight copy_levels instantiations. Signedness matters as well as width: the byte 0xFF is
    // -1 as int8 and 255 as uint8, and the message should show the value the caller gave.
    const auto dtype = lvls.dtype();
    const bool is_signed = dtype.code == static_cast<std::uint8_t>(Code::Int);
    // Floats, bools and complex values have other type codes and fall through to the refusal, as
    // do integers of more than one lane. A float level such as 2.0 is therefore refused, not
    // rounded.
    if ((is_signed || dtype.code == static_cast<std::uint8_t>(Code::UInt)) && dtype.lanes == 1) {
        switch (dtype.bits) {
            case 8:
                return is_signed ? copy_levels<std::int8_t>(lvls, name)
                                 : copy_levels<std::uint8_t>(lvls, name);
            case 16:
                return is_signed ? copy_levels<std::int16_t>(lvls, name)
                                 : copy_levels<std::uint16_t>(lvls, name);
            case 32:
                return is_signed ? copy_levels<std::int32_t>(lvls, name)
                                 : copy_levels<std::uint32_t>(lvls, name);
            case 64:
                return is_signed ? copy_levels<std::int64_t>(lvls, name)
                                 : copy_levels<std::uint64_t>(lvls, name);
            default: break;
        }
    }
    // Reached for a type code or width not handled above. refuse has to throw, since no value is
    // returned after it.
    refuse(name, expected, given);
}

// refine_to_surface's level: one integer, or one integer per triangle.
const std::string kLevelText = std::string(Expected<std::int64_t>::text) + " or " +
                               Expected<AnyVector>::text + " of one level per triangle";

// The blocks on one side of a closed surface, as a new bool array.
nb::ndarray<nb::numpy, bool> side_blocks(const ForestHandle& f, const Arg<Points>& vertices_arg,
                                         const Arg<Triangles>& triangles_arg, bool outside) {
    // The two arrays stay in locals for the whole call, because mark_side gets their data as bare
    // pointers with the row counts beside them.
    const Points vertices = vertices_arg.get("vertices");
    const Triangles triangles = triangles_arg.get("triangles");
    auto [result, out] = new_array<bool>(f.n_blocks());
    // mark_side writes uint8 values while the result holds bool, so the flags go through a buffer
    // of bytes first. Both are sized by n_blocks(), which cannot change in between since the
    // forest is const here.
    std::vector<std::uint8_t> flags(f.n_blocks());
    f.mark_side(vertices.data(), vertices.shape(0), triangles.data(), triangles.shape(0), outside,
                flags.data());
    // Converts each 0 or 1 to false or true. If mark_side throws, for example for an open surface,
    // this is not reached and the new array is freed with `result`.
    std::copy(flags.begin(), flags.end(), out);
    return result;
}

// Makes a handle for a relative of a block in the same forest, sharing its Python reference. The
// index is copied out of `b` at once, so the pointer need not outlive the call; `b` must not be
// null.
BlockHandle block_of(const BlockHandle& relative, const Block3d* b) {
    return {relative.forest, relative.owner, b->idx};
}

// Uses Python's own repr of the value widened to double, so the text shows what the float32 really
// holds: 0.1f gives 0.10000000149011612. The same digits appear when the matching property is
// printed.
std::string float_text(float v) { return nb::cast<std::string>(nb::repr(nb::float_(v))); }

// Builds a real tuple, as the property signatures promise; nanobind's own conversion of a
// std::array would give a list.
template <class T>
nb::tuple triple(const std::array<T, 3>& v) {
    return nb::make_tuple(v[0], v[1], v[2]);
}

// A read-only numpy view of a block column, as element type `Element` (the
// stored type, or bool over 0/1 bytes). The view keeps its storage alive.
template <class Element, class T>
nb::ndarray<nb::numpy, const Element, nb::ndim<1>> column_view(
    const orvex::binding::BlockColumn<T>& column) {
    using Storage = std::shared_ptr<const std::vector<T>>;
    // Puts a second shared_ptr to the column's storage on the heap, because a capsule carries one
    // plain pointer. Deleting it in the capsule drops that share, so the view can outlive the
    // forest.
    auto* kept = new Storage(column.share());
    nb::capsule owner(kept, [](void* p) noexcept { delete static_cast<Storage*>(p); });
    // Address and length are both taken from the kept storage, so they belong together. The length
    // is fixed now: a view taken at 9 blocks still has 9 rows after a division has made 17, hence
    // the advice to read the property again.
    return {reinterpret_cast<const Element*>((*kept)->data()), {(*kept)->size()}, owner};
}

// What copies and pickles keep of a forest: the frame it was made with, the
// blocks it divided in their order and every block's flag and memory index.
nb::tuple forest_state(const ForestHandle& f) {
    // Order matters, since each division appends its eight children and so sets the indices. One
    // root with divisions [0, 3] gives blocks 1..8 and then 9..16; replaying the same list gives
    // all 17 blocks the same indices again.
    const std::vector<std::int64_t> divided = f.divisions();
    auto [divisions, division_data] = new_array<std::int64_t>(divided.size());
    std::copy(divided.begin(), divided.end(), division_data);
    // Flags and memory indices are stored for each of the n blocks, divided ones included, because
    // the restoring constructor demands one value per block of the replayed forest.
    const std::size_t n = f.n_blocks();
    auto [flags, flag_data] = new_array<bool>(n);
    auto [mem_indices, mem_data] = new_array<std::int64_t>(n);
    for (std::size_t i = 0; i < n; ++i) {
        flag_data[i] = f.is_runned(i);
        mem_data[i] = f.mem_idx(i);
    }
    // The position of each item is the format: kStateItems and the numbers in restore_forest
    // follow this order, and existing pickles depend on it. Block size, offset and scale leave as
    // float32 values widened to double, so narrowing them on restore gives the same values back.
    return nb::make_tuple(triple(f.root_counts()), f.block_size(), triple(f.periodic()),
                          triple(f.offset()), triple(f.scale()), divisions, flags, mem_indices);
}

// Names for error messages, in the order forest_state packs the items. The array length is also
// the item count restore_forest requires, so a new item belongs in all three places.
constexpr const char* kStateItems[] = {"root_counts", "block_size", "periodic",     "offset",
                                       "scale",       "divisions",  "runned_flags", "mem_indices"};

// Item i of a forest state, a tuple of kStateItems.
template <class T>
T state_item(nb::handle state, std::size_t i) {
    // PyTuple_GET_ITEM checks neither type nor bounds, so restore_forest must have confirmed the
    // tuple and its length first. The text names the item, for example "the PyForest state's
    // divisions" for i = 5.
    return take<T>(PyTuple_GET_ITEM(state.ptr(), i),
                   std::string("the PyForest state's ") + kStateItems[i]);
}

// Constructs *self, raw memory, as the forest whose forest_state is `state`.
void restore_forest(ForestHandle* self, nb::handle state) {
    constexpr std::size_t kCount = std::size(kStateItems);
    // The type is tested first and the length second, so len is not asked of an object that may
    // have none. Everything after relies on both, as the items are then fetched unchecked.
    if (!nb::isinstance<nb::tuple>(state) || nb::len(state) != kCount) {
        refuse("a PyForest state", "a tuple of " + std::to_string(kCount) + " items", state);
    }
    // These three arrays are held in locals so that the spans built from their pointers stay valid
    // until the constructor has finished.
    const auto divided = state_item<Indices>(state, 5);
    const auto runned = state_item<Flags>(state, 6);
    const auto mem_idx = state_item<Indices>(state, 7);
    try {
        // Placement new into memory that holds no object yet. If the constructor throws, no
        // ForestHandle exists there and, by its contract, the slot is already freed. The
        // constructor replays the divisions and checks that the flag and index arrays fit the
        // resulting block count.
        new (self) ForestHandle(
            state_item<std::array<std::int64_t, 3>>(state, 0), state_item<double>(state, 1),
            values(state_item<std::array<Flag, 3>>(state, 2)),
            state_item<std::array<double, 3>>(state, 3),
            state_item<std::array<double, 3>>(state, 4), {divided.data(), divided.shape(0)},
            {runned.data(), runned.shape(0)}, {mem_idx.data(), mem_idx.shape(0)});
    } catch (const std::invalid_argument& e) {
        // Puts the constructor's message in context, since the caller of copy or pickle never
        // passed arguments called divided or runned. Other exception types, such as running out of
        // memory, pass through unchanged.
        throw std::invalid_argument(std::string("cannot restore a PyForest from this state: ") +
                                    e.what());
    }
}

// The method that hands a whole array argument, checked as `name`, to `set`,
// a ForestHandle setter of one value per block.
template <class Array, class T>
auto column_setter(void (ForestHandle::*set)(std::span<const T>), const char* name) {
    // `set` and `name` are captured by value because the lambda outlives this function inside the
    // class binding. T is deduced from the member pointer, while Array is named by the caller and
    // must have elements of that type.
    return [set, name](ForestHandle& f, Arg<Array> values) {
        // Held in a local so that the span handed to the setter points at live data. The length is
        // not checked here; the setter compares it with the block count and changes nothing on a
        // mismatch.
        const auto given = values.get(name);
        (f.*set)({given.data(), given.shape(0)});
    };
}

const char* const kForestDoc =
    "A 3-D block forest: a grid of root blocks refined by halving with 2:1 balance.\n\n"
    "Positions are in forest units, where a root block has edge `block_size`; physical\n"
    "coordinates are offset + scale * forest coordinates. The native forest slot is\n"
    "freed when the object is collected. Pickles and copies (copy.copy too) are\n"
    "independent forests with the same blocks under the same indices.";

const char* const kBlockDoc =
    "A block of a PyForest, named by its index. It keeps its forest alive and stays\n"
    "valid across divisions; two handles of the same block are equal and hash alike.";

// Arguments arrive wrapped in Arg and are converted inside each lambda by get, which is given the
// argument's name. That string repeats the keyword declared with _a, so renaming a parameter means
// changing both. Methods that return a block take ForestSelf rather than ForestHandle&, because a
// BlockHandle needs the Python object as well as the pointer.
void bind_forest(nb::module_& m) {
    nb::class_<ForestHandle>(m, "PyForest", kForestDoc)
        .def(
            "__init__",
            [](ForestHandle* self, Arg<std::array<std::int64_t, 3>> root_counts,
               Arg<double> block_size, Arg<std::array<Flag, 3>> periodic,
               Arg<std::array<double, 3>> offset, Arg<std::array<double, 3>> scale) {
                // nanobind hands __init__ memory without an object in it, so the forest is built
                // in place. When the constructor throws, the Python object stays uninitialised and
                // the destructor is not run on it.
                new (self) ForestHandle(
                    root_counts.get("root_counts"), block_size.get("block_size"),
                    values(periodic.get("periodic")), offset.get("offset"), scale.get("scale"));
            },
            "root_counts"_a, "block_size"_a,
            "periodic"_a = std::array<bool, 3>{false, false, false},
            "offset"_a = std::array<double, 3>{0.0, 0.0, 0.0},
            "scale"_a = std::array<double, 3>{1.0, 1.0, 1.0},
            "Make a forest of root_counts root blocks of edge block_size.")
        .def(
            "divide",
            [](ForestHandle& f, Arg<std::int64_t> block_idx) {
                f.divide(block_idx.get("block_idx"));
            },
            "block_idx"_a,
            "Divide leaf block_idx into 8 children, first dividing every coarser leaf that "
            "touches it (2:1 balance).")
        .def(
            "find_block",
            [](ForestSelf self, Arg<std::array<double, 3>> pos,
               Arg<std::optional<std::int64_t>> lvl) -> std::optional<BlockHandle> {
                const auto idx = self.p->find_block(pos.get("pos"), lvl.get("lvl"));
                if (!idx) return std::nullopt;
                // The borrow adds a reference to the forest, so the block keeps it alive even if
                // the caller drops the forest first.
                return BlockHandle{nb::borrow(self.h), self.p, *idx};
            },
            "pos"_a, "lvl"_a = nb::none(),
            "The leaf holding pos, or with lvl the block of exactly that level; None when no "
            "block does.")
        .def(
            "find_blocks",
            [](const ForestHandle& f, Arg<Points> positions_arg,
               Arg<std::optional<AnyVector>> lvls_arg) {
                const Points positions = positions_arg.get("positions");
                const std::optional<AnyVector> lvls = lvls_arg.get("lvls");
                const std::size_t n = positions.shape(0);
                // Declared outside the branch so that its data survives until find_blocks returns.
                std::vector<std::int8_t> levels;
                if (lvls) {
                    // The original Python object goes along with the converted array so that a
                    // refusal can report what was passed.
                    levels = checked_levels(*lvls, lvls_arg.value, n, "lvls", "positions",
                                            Expected<std::optional<AnyVector>>::text);
                }
                auto [result, out] = new_array<std::int64_t>(n);
                // The choice between leaves and given levels rests on whether lvls was passed, not
                // on whether `levels` is empty. `levels` and `out` both have n entries, as
                // find_blocks requires.
                f.find_blocks(positions.data(), n, lvls ? levels.data() : nullptr, out);
                return result;
            },
            "positions"_a, "lvls"_a = nb::none(),
            "Row i: the index of the block find_block(positions[i]) gives, or with lvls "
            "of find_block(positions[i], lvls[i]); -1 where it gives None. positions: "
            "float32 (N, 3), C-contiguous; lvls: N integers in 0..30.")
        .def(
            "refine_to_surface",
            [](ForestHandle& f, Arg<Points> vertices_arg, Arg<Triangles> triangles_arg,
               Arg<std::variant<std::int64_t, AnyVector>> level_arg, Arg<double> margin) {
                const Points vertices = vertices_arg.get("vertices");
                const Triangles triangles = triangles_arg.get("triangles");
                const std::size_t n = triangles.shape(0);
                // Stays 0 when an array is given. refine_to_surface checks this value too, and 0
                // is in range, so it does no harm beside the per-triangle levels.
                std::int64_t level = 0;
                std::vector<std::int8_t> levels;
                // A single integer is tried first; an array is considered when that fails. Passing
                // the variant through as an Arg and casting by hand lets one message name both
                // accepted forms.
                if (!nb::try_cast(level_arg.value, level)) {
                    AnyVector per_triangle;
                    // The false turns off implicit conversion for the array form.
                    if (!nb::try_cast(level_arg.value, per_triangle, false)) {
                        refuse("level", kLevelText, level_arg.value);
                    }
                    levels = checked_levels(per_triangle, level_arg.value, n, "level", "triangles",
                                            kLevelText);
                }
                // An empty vector stands for "one level for every triangle". An array of length 0
                // with 0 triangles also lands here and passes null with level 0, which makes no
                // difference as there is no triangle to refine for.
                return f.refine_to_surface(vertices.data(), vertices.shape(0), triangles.data(), n,
                                           levels.empty() ? nullptr : levels.data(), level,
                                           margin.get("margin"));
            },
            "vertices"_a, "triangles"_a, "level"_a, "margin"_a = 0.0,
            "Level by level, divide every leaf of level below a triangle's level whose closed "
            "box, grown on every side by margin lattice cells of that level (0.5**level forest "
            "units each), touches the closed triangle, with 2:1 balance: the coarsest balanced "
            "forest meeting every triangle's level, whatever the triangle order. level: one "
            "integer for every triangle, or an integer array of one level per triangle (M,); "
            "each in 0..30. vertices: float32 (N, 3) in forest units; triangles: uint32 (M, 3); "
            "both C-contiguous. Called again with a lower level and a wider margin, it adds a "
            "coarser band around the finer one. Returns the number of blocks made.")
        .def(
            "refine_box",
            [](ForestHandle& f, Arg<std::array<double, 3>> lower, Arg<std::array<double, 3>> upper,
               Arg<std::int64_t> level) {
                // A box may have lower equal to upper on an axis, which makes it flat or a single
                // point; the closed boxes of the leaves can still meet it. A point on the face
                // between two leaves meets both.
                return f.refine_box(lower.get("lower"), upper.get("upper"), level.get("level"));
            },
            "lower"_a, "upper"_a, "level"_a,
            "Level by level, divide every leaf of level below `level` whose closed box meets "
            "the closed box [lower, upper] (forest units), with 2:1 balance. Returns the "
            "number of blocks made.")
        .def(
            "interior_blocks",
            [](const ForestHandle& f, Arg<Points> vertices, Arg<Triangles> triangles) {
                return side_blocks(f, vertices, triangles, false);
            },
            "vertices"_a, "triangles"_a,
            "One bool per block: True for a leaf whose closed box touches no triangle and whose "
            "centre lies inside the closed surface (an odd number of crossings of a ray from "
            "it), and for a divided block all of whose leaves are True. Nested shells "
            "alternate: between an outer and an inner shell is inside, within the inner shell "
            "outside. The surface must be closed: every edge shared by exactly two triangles "
            "after joining equal vertices, zero-width cracks (edges of single triangles lying "
            "along each other) counting as closed; an open one is a ValueError giving the "
            "number of open edges. Arguments as for refine_to_surface.")
        .def(
            "exterior_blocks",
            [](const ForestHandle& f, Arg<Points> vertices, Arg<Triangles> triangles) {
                // Not the complement of interior_blocks: a leaf that touches a triangle is False
                // in both arrays, and so is a divided block with leaves on both sides. Negating
                // one result therefore does not give the other.
                return side_blocks(f, vertices, triangles, true);
            },
            "vertices"_a, "triangles"_a,
            "As interior_blocks, for the leaves whose centre lies outside the closed surface.")
        .def(
            "block_arrays",
            [](const ForestHandle& f) {
                // The count is read once and sizes all four arrays, since block_arrays writes n
                // rows through bare pointers and cannot check their room.
                const std::size_t n = f.n_blocks();
                auto [level, level_data] = new_array<std::int32_t>(n);
                auto [parent, parent_data] = new_array<std::int64_t>(n);
                auto [first_child, first_child_data] = new_array<std::int64_t>(n);
                // Rows are stored one after another, so block i has its x, y and z at
                // corner_data[3i], [3i + 1] and [3i + 2], the layout block_arrays writes.
                auto [corner, corner_data] = new_array<double>(n, 3);
                f.block_arrays(level_data, parent_data, first_child_data, corner_data);
                nb::dict arrays;
                arrays["level"] = level;
                arrays["parent"] = parent;
                arrays["first_child"] = first_child;
                arrays["corner"] = corner;
                return arrays;
            },
            nb::sig("def block_arrays(self) -> dict[str, numpy.ndarray]"),
            "Every block at once, by index: a dict of numpy arrays 'level' (int32), 'parent' "
            "(int64, -1 for a root), 'first_child' (int64, -1 for a leaf; the children are "
            "first_child + 0..7) and 'corner' (float64 (n, 3): the minimum corner in root-block "
            "units).")
        .def(
            "block",
            [](ForestSelf self, Arg<std::int64_t> idx) {
                // checked_index runs before a handle exists, so an index out of range becomes an
                // IndexError here and record() can rely on idx later.
                return BlockHandle{nb::borrow(self.h), self.p,
                                   self.p->checked_index(idx.get("idx"))};
            },
            "idx"_a, "The block of index idx.")
        .def_prop_ro("n_blocks", &ForestHandle::n_blocks, "Number of blocks.")
        .def_prop_ro("max_lvl", &ForestHandle::max_lvl, "Deepest level made so far.")
        .def_prop_ro("block_size", &ForestHandle::block_size, "Edge of a root block.")
        .def_prop_ro(
            "root_counts", [](const ForestHandle& f) { return triple(f.root_counts()); },
            nb::for_getter(nb::sig("def root_counts(self) -> tuple[int, int, int]")),
            "Root blocks along x, y and z.")
        .def_prop_ro(
            "periodic", [](const ForestHandle& f) { return triple(f.periodic()); },
            nb::for_getter(nb::sig("def periodic(self) -> tuple[bool, bool, bool]")),
            "Whether the forest wraps around along x, y and z.")
        .def_prop_ro(
            "offset", [](const ForestHandle& f) { return triple(f.offset()); },
            nb::for_getter(nb::sig("def offset(self) -> tuple[float, float, float]")),
            "Physical position of the forest origin (as float32 values).")
        .def_prop_ro(
            "scale", [](const ForestHandle& f) { return triple(f.scale()); },
            nb::for_getter(nb::sig("def scale(self) -> tuple[float, float, float]")),
            "Physical length of one forest unit along each axis (as float32 values).")
        .def_prop_ro(
            "runned_flags",
            [](const ForestHandle& f) { return column_view<bool>(f.runned_flags()); },
            nb::rv_policy::reference,  // the view owns its storage; no tie to the forest
            "Read-only bool array: is_runned of every block, by index. It follows set_runned; "
            "read it again after a division.")
        .def_prop_ro(
            "mem_indices",
            [](const ForestHandle& f) { return column_view<std::int64_t>(f.mem_indices()); },
            nb::rv_policy::reference,
            "Read-only int64 array: mem_idx of every block, by index. It follows set_mem_idx; "
            "read it again after a division.")
        .def("forest_addr", &ForestHandle::forest_addr,
             "Address of the native forest record, valid while this object lives.")
        .def(
            "to_obj",
            [](const ForestHandle& f, Arg<Flag> physical) {
                return f.to_obj(physical.get("physical").value);
            },
            "physical"_a = false, "OBJ text of every block outline, in forest or physical units.")
        .def(
            "set_runned",
            [](ForestHandle& f, Arg<std::int64_t> idx, Arg<Flag> flag) {
                f.set_runned(idx.get("idx"), flag.get("flag").value);
            },
            "idx"_a, "flag"_a, "Whether block idx takes part in the simulation (default: it does).")
        .def(
            "set_mem_idx",
            [](ForestHandle& f, Arg<std::int64_t> idx, Arg<std::int64_t> value) {
                f.set_mem_idx(idx.get("idx"), value.get("value"));
            },
            "idx"_a, "value"_a, "Memory index of block idx (default: idx).")
        .def("set_runned_flags", column_setter<Flags>(&ForestHandle::set_runned_flags, "flags"),
             "flags"_a,
             "set_runned(i, flags[i]) for every block i in one call; flags holds one bool per "
             "block.")
        .def("set_mem_indices", column_setter<Indices>(&ForestHandle::set_mem_indices, "indices"),
             "indices"_a,
             "set_mem_idx(i, indices[i]) for every block i in one call; indices holds one int64 "
             "per block.")
        .def("__getstate__", &forest_state, nb::sig("def __getstate__(self) -> tuple[object, ...]"))
        .def("__setstate__",
             [](ForestHandle& self, nb::handle state) { restore_forest(&self, state); })
        .def("__repr__", [](const ForestHandle& f) {
            // A single root of edge 1 divided once reads PyForest(n_blocks=9, max_lvl=1,
            // block_size=1.0); the count includes the divided root, not just the leaves.
            return "PyForest(n_blocks=" + std::to_string(f.n_blocks()) +
                   ", max_lvl=" + std::to_string(f.max_lvl()) +
                   ", block_size=" + float_text(f.block_size()) + ")";
        });
}

// PyBlock has no __init__: handles come from find_block, block, parent, children or a restored
// state, which is how each one gets a valid index. Properties read the forest at the time of
// access, so a handle taken before a division shows the block's new children afterwards.
void bind_block(nb::module_& m) {
    nb::class_<BlockHandle>(m, "PyBlock", kBlockDoc)
        .def_prop_ro(
            "idx", [](const BlockHandle& b) { return b.idx; }, "Index in the forest.")
        .def_prop_ro(
            "lvl", [](const BlockHandle& b) { return block3d__lvl(&b.record()); },
            "Refinement level; 0 for a root block.")
        .def_prop_ro(
            "parent",
            [](const BlockHandle& b) -> std::optional<BlockHandle> {
                // The native pointer is used before any division can happen and turned into an
                // index by block_of, so it does not escape into Python.
                const Block3d* parent = b.record().parent;
                if (parent == nullptr) return std::nullopt;
                return block_of(b, parent);
            },
            nb::for_getter(nb::sig("def parent(self) -> \"PyBlock | None\"")),
            "The parent block, or None for a root block.")
        .def_prop_ro(
            "children",
            [](const BlockHandle& b) {
                const Block3d& r = b.record();
                // Leaves are answered before the loop, so the child pointers are followed just for
                // a divided block.
                if (r.is_leaf()) return nb::tuple();
                nb::list children;
                // The reference `r` and the child pointers hold through the loop because nothing
                // in it divides a block.
                for (const Block3d* c : r.children) children.append(block_of(b, c));
                return nb::tuple(children);
            },
            nb::for_getter(nb::sig("def children(self) -> tuple[\"PyBlock\", ...]")),
            "The 8 children in child order, or () for a leaf.")
        .def_prop_ro(
            "pos",
            [](const BlockHandle& b) {
                // Copied into Python floats, so the tuple does not follow the native array. To get
                // forest units multiply by the forest's block_size: a corner at 0.5 with edge 8
                // lies at 4.
                const float* p = b.record().pos;
                return nb::make_tuple(p[0], p[1], p[2]);
            },
            nb::for_getter(nb::sig("def pos(self) -> tuple[float, float, float]")),
            "Minimum corner in root-block units.")
        .def_prop_ro(
            "is_runned", [](const BlockHandle& b) { return b.owner->is_runned(b.idx); },
            "Whether the block takes part in the simulation.")
        .def_prop_ro(
            "mem_idx", [](const BlockHandle& b) { return b.owner->mem_idx(b.idx); },
            "Memory index of the block.")
        .def(
            "__eq__",
            [](const BlockHandle& a, const BlockHandle& b) {
                // Compares the owning forest by address, so block 3 of a forest and block 3 of its
                // copy are unequal. Equal handles share owner and idx, and hence slot and idx,
                // which are what __hash__ uses; a change to one of the two methods must keep that
                // agreement.
                return a.owner == b.owner && a.idx == b.idx;
            },
            // Any other object compares unequal (NotImplemented), as the signature says.
            nb::is_operator(), nb::sig("def __eq__(self, other: object, /) -> bool"))
        .def(
            "__getstate__", [](const BlockHandle& b) { return nb::make_tuple(b.forest, b.idx); },
            nb::sig("def __getstate__(self) -> tuple[\"PyForest\", int]"))
        .def("__setstate__",
             [](BlockHandle& self, nb::handle state) {
                 // The state carries the whole forest, so a block pickled alone brings a complete
                 // copy of it. Blocks pickled together with their forest in one dump share a
                 // single restored forest, because pickle stores each object once. The tests here
                 // guard the unchecked item reads below.
                 if (!nb::isinstance<nb::tuple>(state) || nb::len(state) != 2) {
                     refuse("a PyBlock state", "a tuple (PyForest, block index)", state);
                 }
                 nb::handle forest = PyTuple_GET_ITEM(state.ptr(), 0);
                 // The pointer belongs to the Python forest in the tuple; the handle built below
                 // must hold that same object to keep it valid.
                 auto* owner = take<ForestHandle*>(forest, "the PyBlock state's forest");
                 // The index is checked again because a state can pair a forest with a number that
                 // does not fit it, and record() does not check.
                 const std::uint64_t idx = owner->checked_index(take<std::int64_t>(
                     PyTuple_GET_ITEM(state.ptr(), 1), "the PyBlock state's index"));
                 // Builds the handle in memory that holds no object yet. The tuple lends its
                 // items, so nb::borrow takes a reference of the handle's own, which outlasts the
                 // state.
                 new (&self) BlockHandle{nb::borrow(forest), owner, idx};
             })
        .def("__hash__",
             [](const BlockHandle& b) { return nb::hash(nb::make_tuple(b.owner->slot(), b.idx)); })
        .def("__repr__", [](const BlockHandle& b) {
            const Block3d& r = b.record();
            return "PyBlock(idx=" + std::to_string(b.idx) +
                   ", lvl=" + std::to_string(block3d__lvl(&r)) + ", pos=(" + float_text(r.pos[0]) +
                   ", " + float_text(r.pos[1]) + ", " + float_text(r.pos[2]) + "))";
        });
}

// Adds a free function rather than a method: it takes a forest just for reading and maps nodes
// back to the triangles they came from.
void bind_node_sources(nb::module_& m) {
    m.def(
        "node_source_triangles",
        [](Arg<Points> verts_arg, Arg<Triangles> triangles_arg, const ForestHandle& forest,
           Arg<double> min_area, Arg<double> max_area, Arg<std::array<double, 3>> start_arg,
           Arg<std::array<double, 3>> end_arg) {
            const Points verts = verts_arg.get("verts");
            const Triangles triangles = triangles_arg.get("triangles");
            const std::array<double, 3> start = start_arg.get("ibm_limit_start");
            const std::array<double, 3> end = end_arg.get("ibm_limit_end");
            // The native routine works in float32, so the limits and the areas are narrowed before
            // the call; a limit of 0.1 is compared as 0.10000000149011612.
            const float s[3] = {static_cast<float>(start[0]), static_cast<float>(start[1]),
                                static_cast<float>(start[2])};
            const float e[3] = {static_cast<float>(end[0]), static_cast<float>(end[1]),
                                static_cast<float>(end[2])};
            // Returned as a vector because the number of nodes is not known beforehand. It follows
            // the nodes, not the triangles, so its length can differ from triangles.shape(0).
            const std::vector<std::uint64_t> rows = orvex::binding::node_source_rows(
                forest, verts.data(), verts.shape(0), triangles.data(), triangles.shape(0),
                static_cast<float>(min_area.get("min_area_lvl0")),
                static_cast<float>(max_area.get("max_area_lvl0")), s, e);
            // A copy into memory that numpy can own, since `rows` is freed when the lambda
            // returns.
            auto [result, out] = new_array<std::uint64_t>(rows.size());
            std::copy(rows.begin(), rows.end(), out);
            return result;
        },
        "verts"_a, "triangles"_a, "forest"_a, "min_area_lvl0"_a,
        "max_area_lvl0"_a, "ibm_limit_start"_a, "ibm_limit_end"_a,
        "uint64 array: for every node of BodyIBMNodes.from_geometry with the same arguments, "
        "in the order of its nodes, the row of triangles the node was made from. verts: "
        "float32 (N, 3); triangles: uint32 (M, 3); both C-contiguous.");
}

}  // namespace

// Runs once when the module is imported. The name octree has to match the extension's file name,
// as Python looks up the init function by it. MAX_LEVEL is inclusive: check_level accepts a level
// equal to it.
NB_MODULE(octree, m) {
    m.doc() = "Python handles of the native 3-D block forest.";
    // The native limits, so that Python code checks against the same values.
    m.attr("MAX_LEVEL") = orvex::kMaxLevel;
    m.attr("FOREST_SLOTS") = orvex::kForestSlots;
    // Blocks first: the stub is run as Python by some tools (pdoc), and a name
    // must be defined before an annotation outside its own class uses it; the
    // block's own references to its class and to PyForest are quoted.
    bind_block(m);
    bind_forest(m);
    bind_node_sources(m);
    m.def(
        "thread_count", [] { return orvex::thread_count(); },
        "The threads the native library of this extension works on: ORVEX_THREADS when it "
        "holds a whole number from 1 to 1024, else every core the process may run on. Read "
        "once, at the first call or the first parallel loop; fixed for the process after.");
}
