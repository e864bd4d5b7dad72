// The extern "C" forest and block entries: one template per entry over D,
// stamped for D = 2 and D = 3 from the entry list of native.h.
// Frozen: the diagnostic texts of this file, byte for byte, relied on by the solver's logs.
#include "native.h"

#include <new>

#include "forest/box_refinement.hpp"
#include "forest/closedness.hpp"
#include "forest/division.hpp"
#include "forest/geometry.hpp"
#include "forest/neighbours.hpp"
#include "forest/obj_export.hpp"
#include "forest/search.hpp"
#include "forest/surface_refinement.hpp"
#include "forest/surface_side.hpp"
#include "forest/table.hpp"

namespace orvex {
namespace {

// read(forest) for a valid forest, else the value-initialised neutral result.
template <int D, class Read>
auto read_forest(std::uint64_t idx, Read read) {
    // The operand of decltype is not evaluated, so a null f is never dereferenced here.
    Forest<D>* f = forest_or_report<D>(idx);
    return f != nullptr ? read(*f) : decltype(read(*f)){};
}

// write(forest, block, out) for a valid forest and a block, else D zeros.
template <int D, class T>
void write_block_values(std::uint64_t idx, const Block<D>* b, T* out,
                        void (*write)(const Forest<D>&, const Block<D>&, T*)) {
    // The forest is looked up before b is tested, so a bad index is handled the same way with or
    // without a block. A null block alone yields zeros with no diagnostic from here. out needs
    // room for D values in either case.
    Forest<D>* f = forest_or_report<D>(idx);
    if (f != nullptr && b != nullptr) return write(*f, *b, out);
    for (int k = 0; k < D; ++k) out[k] = T{};
}

// Any negative level means no requested level; 0 to 127 pass through, so -1 gives none() and 3
// gives at(3). Testing the sign first keeps the cast from turning -1 into 255.
OptLevel requested_level(std::int8_t level) {
    return level < 0 ? OptLevel::none() : OptLevel::at(static_cast<std::uint8_t>(level));
}

// Copies the D components unchanged, without a range check; dir must point to at least D values.
template <int D>
Direction<D> direction_of(const std::int8_t* dir) {
    Direction<D> d;
    for (int k = 0; k < D; ++k) d[k] = dir[k];
    return d;
}

// Returns a null block so that the neighbour entries can use it as the error branch of a
// conditional expression. entry_text must end in a space, as the error text follows it directly.
template <int D>
Block<D>* report_neighbour_error(const char* entry_text, Error e) {
    Diagnostic().text(entry_text).error(e).text(". This should never happen.\n\n");
    return nullptr;
}

// f(*b, args...), or the value-initialised result (null, 0, false) for a null block.
template <int D, class F, class... A>
auto with_block(const Block<D>* b, F f, A... args) {
    // Needs no forest, so it suits functions that work from the block alone. The arguments are
    // passed by value; an array argument such as a quadrant travels as its pointer.
    return b != nullptr ? f(*b, args...) : decltype(f(*b, args...)){};
}

// Adapts block_level, which takes a pointer, to the reference that with_block passes.
template <int D>
std::int32_t level_of(const Block<D>& b) {
    return block_level<D>(&b);
}

}  // namespace

// One template per entry of ORVEX_FOREST_ENTRIES, named as the entry.
namespace entries {

template <int D>
Forest<D>* get_forest(std::uint64_t idx) {
    return find_forest<D>(idx);
}

// Valid indices run from 0 to len - 1; one past the end gives null without a diagnostic from the
// range check. The address goes stale when a division moves the block array, so keep the index
// across divisions and fetch the block again.
template <int D>
Block<D>* get_block(std::uint64_t idx, std::uint64_t block_idx) {
    Forest<D>* f = forest_or_report<D>(idx);
    if (f == nullptr || block_idx >= f->blocks.len) return nullptr;
    return &f->blocks.data[block_idx];
}

// Counts divided blocks as well as leaves: a division appends the children and keeps the parent in
// the array.
template <int D>
std::uint64_t n_blocks(std::uint64_t idx) {
    return read_forest<D>(idx, [](const Forest<D>& f) { return f.blocks.len; });
}

template <int D>
float block_size(std::uint64_t idx) {
    return read_forest<D>(idx, [](const Forest<D>& f) { return f.block_size; });
}

// divide_block raises this value before it divides, so after a failed division it can exceed the
// level of the deepest block. Read it as an upper bound.
template <int D>
std::int32_t max_lvl(std::uint64_t idx) {
    return read_forest<D>(idx, [](const Forest<D>& f) { return f.max_lvl; });
}

// The orvex:: qualifier is needed: inside this namespace the plain name finds the entry itself,
// which hides the function it forwards to. The same holds for the other entries that share a name
// with their target.
template <int D>
void block_min(std::uint64_t idx, const Block<D>* b, float* out) {
    write_block_values<D>(idx, b, out, orvex::block_min<D>);
}

template <int D>
void block_max(std::uint64_t idx, const Block<D>* b, float* out) {
    write_block_values<D>(idx, b, out, orvex::block_max<D>);
}

template <int D>
void block_phys_min(std::uint64_t idx, const Block<D>* b, float* out) {
    write_block_values<D>(idx, b, out, orvex::block_phys_min<D>);
}

template <int D>
void block_phys_max(std::uint64_t idx, const Block<D>* b, float* out) {
    write_block_values<D>(idx, b, out, orvex::block_phys_max<D>);
}

template <int D>
void block_node_coords(std::uint64_t idx, const Block<D>* b, std::int32_t* out) {
    write_block_values<D>(idx, b, out, orvex::block_node_coords<D>);
}

// A missing forest and a null block both give 0. The block is tested inside the lambda, because
// the edge depends on the forest as well as on the block.
template <int D>
float block_edge(std::uint64_t idx, const Block<D>* b) {
    return read_forest<D>(
        idx, [b](const Forest<D>& f) { return b != nullptr ? orvex::block_edge<D>(f, *b) : 0.0f; });
}

template <int D>
Block<D>* find_block_by_pos(std::uint64_t idx, const float* pos, std::int8_t search_level) {
    Forest<D>* f = forest_or_report<D>(idx);
    if (f == nullptr) return nullptr;
    return find_block<D>(f, BlockQuery<D>::position(pos), requested_level(search_level));
}

// Passes the looked-up forest on even when it is null, leaving that case to the batch search,
// whereas the single lookups return early.
template <int D>
void find_blocks(std::uint64_t idx, const float* pos, std::uint64_t n,
                 const std::int8_t* search_levels, std::int64_t* out) {
    orvex::find_blocks<D>(forest_or_report<D>(idx), pos, n, search_levels, out);
}

// Only search_level treats a negative value as no level; coords_level is handed to the query as it
// is.
template <int D>
Block<D>* find_block_by_coords(std::uint64_t idx, const std::int32_t* c, std::int8_t coords_level,
                               std::int8_t search_level) {
    Forest<D>* f = forest_or_report<D>(idx);
    if (f == nullptr) return nullptr;
    return find_block<D>(f, BlockQuery<D>::coordinates(c, coords_level),
                         requested_level(search_level));
}

template <int D>
std::uint64_t create(const std::uint64_t* root_counts, const std::uint8_t* periodic,
                     float block_size, const float* offset, const float* scale) {
    return create_forest<D>(root_counts, periodic, block_size, offset, scale);
}

template <int D>
void free(std::uint64_t idx) {
    free_forest<D>(idx);
}

// Returns nothing, so a failure shows only as a diagnostic. Block addresses obtained earlier may
// be stale afterwards, even when the block named here was not the only one divided, since
// balancing can divide others first.
template <int D>
void divide_block(std::uint64_t idx, std::uint64_t block_idx) {
    orvex::divide_block<D>(idx, block_idx);
}

template <int D>
char* to_obj(std::uint64_t idx, std::int32_t physical) {
    return blocks_to_obj<D>(idx, physical);
}

// Null has three causes: a null b, a lookup that succeeds but finds no block, and a lookup error.
// Only the last prints the diagnostic here.
template <int D>
Block<D>* neighbour(const Block<D>* b, const std::int8_t* dir) {
    if (b == nullptr) return nullptr;
    const auto n = same_level_neighbour<D>(*b, direction_of<D>(dir));
    return n ? *n : report_neighbour_error<D>("error: Error on neighbour ", n.error());
}

template <int D>
Block<D>* neighbour_any_lvl(const Block<D>* b, const std::int8_t* dir) {
    if (b == nullptr) return nullptr;
    const auto n = neighbour_same_or_coarser<D>(*b, direction_of<D>(dir));
    return n ? n->block
             : report_neighbour_error<D>("error: Error on neighbour diff lvl ", n.error());
}

// A null block is given the quadrant of child 0, so out is written in every case.
template <int D>
void quadrant_in_parent(const Block<D>* b, std::uint8_t* out) {
    const auto q = quadrant_of<D>(b != nullptr ? orvex::child_number_in_parent<D>(*b) : 0);
    for (int k = 0; k < D; ++k) out[k] = q[k];
}

// 0 stands both for a null block and for the first child; a caller that must tell them apart has
// to test b itself.
template <int D>
std::uint8_t child_number_in_parent(const Block<D>* b) {
    return with_block<D>(b, orvex::child_number_in_parent<D>);
}

template <int D>
Block<D>* child_by_number(const Block<D>* b, std::uint64_t number) {
    return with_block<D>(b, orvex::child_by_number<D>, number);
}

template <int D>
Block<D>* child_by_quadrant(const Block<D>* b, const std::uint8_t* quadr) {
    return with_block<D>(b, orvex::child_by_quadrant<D>, quadr);
}

template <int D>
bool has_leaf_child(const Block<D>* b) {
    return with_block<D>(b, orvex::has_leaf_child<D>);
}

template <int D>
std::int32_t lvl(const Block<D>* b) {
    return with_block<D>(b, level_of<D>);
}

}  // namespace entries

namespace {

// *made = the blocks refine(f) made; 0, or 1 after a diagnostic.
template <class Refine>
std::uint8_t refine_by_index(std::uint64_t idx, const char* what, std::uint64_t* made,
                             Refine refine) {
    *made = 0;
    // *made is already 0 at this point and is set again only on success, so a failure reports 0
    // whatever refine did before it stopped.
    Forest<3>* f = forest_or_report<3>(idx);
    if (f == nullptr) return 1;
    const Result<std::uint64_t> result = refine(*f);
    if (!result) {
        Diagnostic()
            .text("error: Error on refining ")
            .text(what)
            .text(" ")
            .error(result.error())
            .text("\n\n");
        return 1;
    }
    *made = *result;
    return 0;
}

// A return of 0 does not by itself mean that out was filled: with open edges the function stops
// before marking and reports them through *n_open. Callers must therefore check *n_open before
// reading out. On a return of 1, *n_open is 0.
std::uint8_t mark_side_by_index(std::uint64_t idx, const Surface& surface, std::int32_t outside,
                                std::uint8_t* out, std::uint64_t* n_open) {
    *n_open = 0;
    Forest<3>* f = forest_or_report<3>(idx);
    if (f == nullptr) return 1;
    Result<void> marked;
    try {
        *n_open = open_edges(surface);
        if (*n_open != 0) return 0;
        // Any non-zero value of outside selects the outside.
        marked = mark_side(*f, surface, outside != 0 ? Side::Outside : Side::Inside, out);
    } catch (const std::bad_alloc&) {
        // open_edges reports lack of memory by throwing; turning that into an Error sends it
        // through the same diagnostic as a failure of mark_side and keeps it from leaving the C
        // entry.
        marked = std::unexpected(Error::OutOfMemory);
    }
    if (marked) return 0;
    Diagnostic()
        .text("error: Error on finding the blocks on one side of the surface ")
        .error(marked.error())
        .text("\n\n");
    return 1;
}

}  // namespace
}  // namespace orvex

// Pastes the exported name together: DIM 2, prefix forest and name n_blocks give
// forest2d__n_blocks, which calls entries::n_blocks<2>. An entry in the list therefore needs a
// template of exactly its name above. The return also serves void entries, as C++ lets a void
// function return a void expression.
#define ORVEX_DEFINE_ENTRY(DIM, result, prefix, name, parameters, arguments) \
    ORVEX_API result prefix##DIM##d__##name parameters {                     \
        return orvex::entries::name<DIM> arguments;                          \
    }
ORVEX_FOREST_ENTRIES(ORVEX_DEFINE_ENTRY, 2, Forest2d, Block2d)
ORVEX_FOREST_ENTRIES(ORVEX_DEFINE_ENTRY, 3, Forest3d, Block3d)
#undef ORVEX_DEFINE_ENTRY

ORVEX_API std::uint8_t forest3d__refine_to_surface(std::uint64_t idx, const float* vertices,
                                                   std::uint64_t n_vertices,
                                                   const std::uint32_t* triangles,
                                                   std::uint64_t n_triangles,
                                                   const std::int8_t* levels, std::int32_t level,
                                                   double margin, std::uint64_t* made) {
    // Refers to the caller's arrays: three floats per vertex and three indices per triangle.
    const orvex::Surface surface{vertices, n_vertices, triangles, n_triangles};
    const orvex::Demand demand(levels, n_triangles, level, margin);
    // Capturing by reference is sound because refine_by_index calls the lambda before it returns,
    // while surface and demand still exist. The text is completed to "error: Error on refining to
    // the surface", followed by the error.
    return orvex::refine_by_index(idx, "to the surface", made, [&](orvex::Forest<3>& f) {
        return orvex::refine_to_surface(f, surface, demand);
    });
}
ORVEX_API std::uint8_t forest3d__refine_box(std::uint64_t idx, const double* lower,
                                            const double* upper, std::int32_t level,
                                            std::uint64_t* made) {
    // Reads three values from each of lower and upper before the forest index is checked, so both
    // must be readable even for a missing forest.
    const orvex::Box3 box{{lower[0], lower[1], lower[2]}, {upper[0], upper[1], upper[2]}};
    return orvex::refine_by_index(idx, "in the box", made, [&](orvex::Forest<3>& f) {
        return orvex::refine_box(f, box, level);
    });
}
ORVEX_API std::uint8_t forest3d__mark_side(std::uint64_t idx, const float* vertices,
                                           std::uint64_t n_vertices, const std::uint32_t* triangles,
                                           std::uint64_t n_triangles, std::int32_t outside,
                                           std::uint8_t* out, std::uint64_t* n_open) {
    return orvex::mark_side_by_index(idx, {vertices, n_vertices, triangles, n_triangles}, outside,
                                     out, n_open);
}
