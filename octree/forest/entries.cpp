// The extern "C" forest and block entries: one-line wrappers over the
// templates of this folder, for D = 2 and D = 3.
#include "native.h"

#include "forest/division.hpp"
#include "forest/geometry.hpp"
#include "forest/neighbours.hpp"
#include "forest/obj_export.hpp"
#include "forest/search.hpp"
#include "forest/surface_refinement.hpp"
#include "forest/table.hpp"

namespace orvex {
namespace {

template <int D>
Block<D>* block_by_index(std::uint64_t idx, std::uint64_t block_idx) {
    Forest<D>* f = forest_or_report<D>(idx);
    if (f == nullptr || block_idx >= f->blocks.len) return nullptr;
    return &f->blocks.data[block_idx];
}

// read(forest) for a valid forest, else the value-initialised neutral result.
template <int D, class Read>
auto read_forest(std::uint64_t idx, Read read) {
    Forest<D>* f = forest_or_report<D>(idx);
    return f != nullptr ? read(*f) : decltype(read(*f)){};
}

// write(forest, block, out) for a valid forest and a block, else D zeros.
template <int D, class T>
void write_block_values(std::uint64_t idx, const Block<D>* b, T* out,
                        void (*write)(const Forest<D>&, const Block<D>&, T*)) {
    Forest<D>* f = forest_or_report<D>(idx);
    if (f != nullptr && b != nullptr) return write(*f, *b, out);
    for (int k = 0; k < D; ++k) out[k] = T{};
}

template <int D>
float edge_by_index(std::uint64_t idx, const Block<D>* b) {
    return read_forest<D>(
        idx, [b](const Forest<D>& f) { return b != nullptr ? block_edge<D>(f, *b) : 0.0f; });
}

OptLevel requested_level(std::int8_t level) {
    return level < 0 ? OptLevel::none() : OptLevel::at(static_cast<std::uint8_t>(level));
}

template <int D>
Block<D>* find_by_pos(std::uint64_t idx, const float* pos, std::int8_t level) {
    Forest<D>* f = forest_or_report<D>(idx);
    if (f == nullptr) return nullptr;
    return find_block<D>(f, BlockQuery<D>::position(pos), requested_level(level));
}

template <int D>
Block<D>* find_by_coords(std::uint64_t idx, const std::int32_t* c, std::int8_t lvl,
                         std::int8_t level) {
    Forest<D>* f = forest_or_report<D>(idx);
    if (f == nullptr) return nullptr;
    return find_block<D>(f, BlockQuery<D>::coordinates(c, lvl), requested_level(level));
}

template <int D>
void find_many_by_pos(std::uint64_t idx, const float* pos, std::uint64_t n,
                      const std::int8_t* levels, std::int64_t* out) {
    find_blocks<D>(forest_or_report<D>(idx), pos, n, levels, out);
}

std::uint8_t refine_to_surface_by_index(std::uint64_t idx, const Surface& surface,
                                        std::int32_t level, double margin, std::uint64_t* made) {
    *made = 0;
    Forest<3>* f = forest_or_report<3>(idx);
    if (f == nullptr) return 1;
    const auto result = refine_to_surface(*f, surface, level, margin);
    if (!result) {
        Diagnostic()
            .text("error: Error on refining to the surface ")
            .error(result.error())
            .text("\n\n");
        return 1;
    }
    *made = *result;
    return 0;
}

template <int D>
Direction<D> direction_of(const std::int8_t* dir) {
    Direction<D> d;
    for (int k = 0; k < D; ++k) d[k] = dir[k];
    return d;
}

template <int D>
Block<D>* report_neighbour_error(const char* entry_text, Error e) {
    Diagnostic().text(entry_text).error(e).text(". This should never happen.\n\n");
    return nullptr;
}

template <int D>
Block<D>* neighbour_entry(const Block<D>* b, const std::int8_t* dir) {
    if (b == nullptr) return nullptr;
    const auto n = same_level_neighbour<D>(*b, direction_of<D>(dir));
    return n ? *n : report_neighbour_error<D>("error: Error on neighbour ", n.error());
}

template <int D>
Block<D>* neighbour_any_level_entry(const Block<D>* b, const std::int8_t* dir) {
    if (b == nullptr) return nullptr;
    const auto n = neighbour_same_or_coarser<D>(*b, direction_of<D>(dir));
    return n ? n->block
             : report_neighbour_error<D>("error: Error on neighbour diff lvl ", n.error());
}

template <int D>
void quadrant_entry(const Block<D>* b, std::uint8_t* out) {
    const auto q = quadrant_of<D>(b != nullptr ? child_number_in_parent<D>(*b) : 0);
    for (int k = 0; k < D; ++k) out[k] = q[k];
}

// f(*b, args...), or the value-initialised result (null, 0, false) for a null block.
template <int D, class F, class... A>
auto with_block(const Block<D>* b, F f, A... args) {
    return b != nullptr ? f(*b, args...) : decltype(f(*b, args...)){};
}

template <int D>
std::int32_t level_of(const Block<D>& b) {
    return block_level<D>(&b);
}

}  // namespace
}  // namespace orvex

using namespace orvex;

// ---- D = 2
ORVEX_API Forest2d* forest2d__get_forest(std::uint64_t idx) { return find_forest<2>(idx); }
ORVEX_API Block2d* forest2d__get_block(std::uint64_t idx, std::uint64_t block_idx) {
    return block_by_index<2>(idx, block_idx);
}
ORVEX_API std::uint64_t forest2d__n_blocks(std::uint64_t idx) {
    return read_forest<2>(idx, [](const Forest2d& f) { return f.blocks.len; });
}
ORVEX_API float forest2d__block_size(std::uint64_t idx) {
    return read_forest<2>(idx, [](const Forest2d& f) { return f.block_size; });
}
ORVEX_API std::int32_t forest2d__max_lvl(std::uint64_t idx) {
    return read_forest<2>(idx, [](const Forest2d& f) { return f.max_lvl; });
}
ORVEX_API void forest2d__block_min(std::uint64_t idx, const Block2d* b, float* out) {
    write_block_values<2>(idx, b, out, block_min<2>);
}
ORVEX_API void forest2d__block_max(std::uint64_t idx, const Block2d* b, float* out) {
    write_block_values<2>(idx, b, out, block_max<2>);
}
ORVEX_API void forest2d__block_phys_min(std::uint64_t idx, const Block2d* b, float* out) {
    write_block_values<2>(idx, b, out, block_phys_min<2>);
}
ORVEX_API void forest2d__block_phys_max(std::uint64_t idx, const Block2d* b, float* out) {
    write_block_values<2>(idx, b, out, block_phys_max<2>);
}
ORVEX_API void forest2d__block_node_coords(std::uint64_t idx, const Block2d* b, std::int32_t* out) {
    write_block_values<2>(idx, b, out, block_node_coords<2>);
}
ORVEX_API float forest2d__block_edge(std::uint64_t idx, const Block2d* b) {
    return edge_by_index<2>(idx, b);
}
ORVEX_API Block2d* forest2d__find_block_by_pos(std::uint64_t idx, const float* pos,
                                               std::int8_t level) {
    return find_by_pos<2>(idx, pos, level);
}
ORVEX_API void forest2d__find_blocks(std::uint64_t idx, const float* pos, std::uint64_t n,
                                     const std::int8_t* levels, std::int64_t* out) {
    find_many_by_pos<2>(idx, pos, n, levels, out);
}
ORVEX_API Block2d* forest2d__find_block_by_coords(std::uint64_t idx, const std::int32_t* c,
                                                  std::int8_t lvl, std::int8_t level) {
    return find_by_coords<2>(idx, c, lvl, level);
}
ORVEX_API std::uint64_t forest2d__create(const std::uint64_t* root_counts,
                                         const std::uint8_t* periodic, float block_size,
                                         const float* offset, const float* scale) {
    return create_forest<2>(root_counts, periodic, block_size, offset, scale);
}
ORVEX_API void forest2d__free(std::uint64_t idx) { free_forest<2>(idx); }
ORVEX_API void forest2d__divide_block(std::uint64_t idx, std::uint64_t block_idx) {
    divide_block<2>(idx, block_idx);
}
ORVEX_API char* forest2d__to_obj(std::uint64_t idx, std::int32_t physical) {
    return blocks_to_obj<2>(idx, physical);
}
ORVEX_API Block2d* block2d__neighbour(const Block2d* b, const std::int8_t* dir) {
    return neighbour_entry<2>(b, dir);
}
ORVEX_API Block2d* block2d__neighbour_any_lvl(const Block2d* b, const std::int8_t* dir) {
    return neighbour_any_level_entry<2>(b, dir);
}
ORVEX_API void block2d__quadrant_in_parent(const Block2d* b, std::uint8_t* out) {
    quadrant_entry<2>(b, out);
}
ORVEX_API std::uint8_t block2d__child_number_in_parent(const Block2d* b) {
    return with_block<2>(b, child_number_in_parent<2>);
}
ORVEX_API Block2d* block2d__child_by_number(const Block2d* b, std::uint64_t number) {
    return with_block<2>(b, child_by_number<2>, number);
}
ORVEX_API Block2d* block2d__child_by_quadrant(const Block2d* b, const std::uint8_t* quadr) {
    return with_block<2>(b, child_by_quadrant<2>, quadr);
}
ORVEX_API bool block2d__has_leaf_child(const Block2d* b) {
    return with_block<2>(b, has_leaf_child<2>);
}
ORVEX_API std::int32_t block2d__lvl(const Block2d* b) { return with_block<2>(b, level_of<2>); }

// ---- D = 3
ORVEX_API Forest3d* forest3d__get_forest(std::uint64_t idx) { return find_forest<3>(idx); }
ORVEX_API Block3d* forest3d__get_block(std::uint64_t idx, std::uint64_t block_idx) {
    return block_by_index<3>(idx, block_idx);
}
ORVEX_API std::uint64_t forest3d__n_blocks(std::uint64_t idx) {
    return read_forest<3>(idx, [](const Forest3d& f) { return f.blocks.len; });
}
ORVEX_API float forest3d__block_size(std::uint64_t idx) {
    return read_forest<3>(idx, [](const Forest3d& f) { return f.block_size; });
}
ORVEX_API std::int32_t forest3d__max_lvl(std::uint64_t idx) {
    return read_forest<3>(idx, [](const Forest3d& f) { return f.max_lvl; });
}
ORVEX_API void forest3d__block_min(std::uint64_t idx, const Block3d* b, float* out) {
    write_block_values<3>(idx, b, out, block_min<3>);
}
ORVEX_API void forest3d__block_max(std::uint64_t idx, const Block3d* b, float* out) {
    write_block_values<3>(idx, b, out, block_max<3>);
}
ORVEX_API void forest3d__block_phys_min(std::uint64_t idx, const Block3d* b, float* out) {
    write_block_values<3>(idx, b, out, block_phys_min<3>);
}
ORVEX_API void forest3d__block_phys_max(std::uint64_t idx, const Block3d* b, float* out) {
    write_block_values<3>(idx, b, out, block_phys_max<3>);
}
ORVEX_API void forest3d__block_node_coords(std::uint64_t idx, const Block3d* b, std::int32_t* out) {
    write_block_values<3>(idx, b, out, block_node_coords<3>);
}
ORVEX_API float forest3d__block_edge(std::uint64_t idx, const Block3d* b) {
    return edge_by_index<3>(idx, b);
}
ORVEX_API Block3d* forest3d__find_block_by_pos(std::uint64_t idx, const float* pos,
                                               std::int8_t level) {
    return find_by_pos<3>(idx, pos, level);
}
ORVEX_API void forest3d__find_blocks(std::uint64_t idx, const float* pos, std::uint64_t n,
                                     const std::int8_t* levels, std::int64_t* out) {
    find_many_by_pos<3>(idx, pos, n, levels, out);
}
ORVEX_API std::uint8_t forest3d__refine_to_surface(std::uint64_t idx, const float* vertices,
                                                   std::uint64_t n_vertices,
                                                   const std::uint32_t* triangles,
                                                   std::uint64_t n_triangles, std::int32_t level,
                                                   double margin, std::uint64_t* made) {
    return refine_to_surface_by_index(idx, {vertices, n_vertices, triangles, n_triangles}, level,
                                      margin, made);
}
ORVEX_API Block3d* forest3d__find_block_by_coords(std::uint64_t idx, const std::int32_t* c,
                                                  std::int8_t lvl, std::int8_t level) {
    return find_by_coords<3>(idx, c, lvl, level);
}
ORVEX_API std::uint64_t forest3d__create(const std::uint64_t* root_counts,
                                         const std::uint8_t* periodic, float block_size,
                                         const float* offset, const float* scale) {
    return create_forest<3>(root_counts, periodic, block_size, offset, scale);
}
ORVEX_API void forest3d__free(std::uint64_t idx) { free_forest<3>(idx); }
ORVEX_API void forest3d__divide_block(std::uint64_t idx, std::uint64_t block_idx) {
    divide_block<3>(idx, block_idx);
}
ORVEX_API char* forest3d__to_obj(std::uint64_t idx, std::int32_t physical) {
    return blocks_to_obj<3>(idx, physical);
}
ORVEX_API Block3d* block3d__neighbour(const Block3d* b, const std::int8_t* dir) {
    return neighbour_entry<3>(b, dir);
}
ORVEX_API Block3d* block3d__neighbour_any_lvl(const Block3d* b, const std::int8_t* dir) {
    return neighbour_any_level_entry<3>(b, dir);
}
ORVEX_API void block3d__quadrant_in_parent(const Block3d* b, std::uint8_t* out) {
    quadrant_entry<3>(b, out);
}
ORVEX_API std::uint8_t block3d__child_number_in_parent(const Block3d* b) {
    return with_block<3>(b, child_number_in_parent<3>);
}
ORVEX_API Block3d* block3d__child_by_number(const Block3d* b, std::uint64_t number) {
    return with_block<3>(b, child_by_number<3>, number);
}
ORVEX_API Block3d* block3d__child_by_quadrant(const Block3d* b, const std::uint8_t* quadr) {
    return with_block<3>(b, child_by_quadrant<3>, quadr);
}
ORVEX_API bool block3d__has_leaf_child(const Block3d* b) {
    return with_block<3>(b, has_leaf_child<3>);
}
ORVEX_API std::int32_t block3d__lvl(const Block3d* b) { return with_block<3>(b, level_of<3>); }
