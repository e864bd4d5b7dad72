// Node generation and affected blocks on a small random mesh over a small
// random 3-D forest, through the native entries the module calls. Inputs stay
// inside the callers' preconditions (indices in range, cell indices that fit
// 32 bits, a bounded amount of splitting); within them every node must lie in
// the box and in a block of its level, the marked blocks must be exactly
// those the supports reach, and the pieces counted before a level splits must
// not exceed what the split makes.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "check.hpp"
#include "forest/search.hpp"
#include "forest/table.hpp"
#include "forest/validity.hpp"
#include "ibm/level_geometry.hpp"
#include "ibm/triangle.hpp"
#include "native.h"

namespace {

using namespace orvex;

constexpr int kDeepestFuzzLevel = 3;
constexpr int kMaxVertices = 16;
constexpr int kMaxTriangles = 24;
// Splitting to the level-0 window multiplies the triangles by about
// area / max_area, and every level by four more.
constexpr float kMaxSplitRatio = 64.0f;

// A forest slot, freed on scope exit.
class FuzzForest {
public:
    explicit FuzzForest(FuzzedDataProvider& in) {
        std::uint64_t counts[3];
        for (std::uint64_t& c : counts) c = in.ConsumeIntegralInRange<std::uint64_t>(1, 2);
        const std::uint8_t periodic[3] = {in.ConsumeBool(), in.ConsumeBool(), in.ConsumeBool()};
        const float offset[3] = {0, 0, 0}, scale[3] = {1, 1, 1};
        const float sizes[] = {1.0f, 0.5f, 2.0f, 0.1f};
        idx_ = create_forest<3>(counts, periodic, sizes[in.ConsumeIntegralInRange<int>(0, 3)],
                                offset, scale);
        FUZZ_CHECK(idx_ != kNoForest);
        const int divisions = in.ConsumeIntegralInRange<int>(0, 12);
        for (int i = 0; i < divisions; ++i) {
            const Forest<3>& f = *get();
            const std::uint64_t b = in.ConsumeIntegralInRange<std::uint64_t>(0, f.blocks.len - 1);
            if (f.blocks.data[b].is_leaf() && block_level<3>(&f.blocks.data[b]) < kDeepestFuzzLevel)
                forest3d__divide_block(idx_, b);
        }
        FUZZ_CHECK(forest_is_valid<3>(*get()));
    }
    ~FuzzForest() { free_forest<3>(idx_); }
    FuzzForest(const FuzzForest&) = delete;
    FuzzForest& operator=(const FuzzForest&) = delete;

    const Forest<3>* get() const { return find_forest<3>(idx_); }

private:
    std::uint64_t idx_;
};

// Mostly around the forest, sometimes far outside it or exactly on a face.
float pick_coordinate(FuzzedDataProvider& in, float extent) {
    switch (in.ConsumeIntegralInRange<int>(0, 7)) {
        case 0: return in.ConsumeFloatingPointInRange<float>(-64.0f * extent, 64.0f * extent);
        case 1: return static_cast<float>(in.ConsumeIntegralInRange<int>(0, 4)) * extent / 2.0f;
        default: return in.ConsumeFloatingPointInRange<float>(-0.25f * extent, 1.25f * extent);
    }
}

struct Mesh {
    std::vector<float> verts;
    std::vector<std::uint32_t> triangles;
    float total_area = 0.0f;
};

Mesh pick_mesh(FuzzedDataProvider& in, float extent) {
    Mesh m;
    const int n_verts = in.ConsumeIntegralInRange<int>(1, kMaxVertices);
    for (int i = 0; i < 3 * n_verts; ++i) m.verts.push_back(pick_coordinate(in, extent));
    const int n_triangles = in.ConsumeIntegralInRange<int>(0, kMaxTriangles);
    for (int i = 0; i < 3 * n_triangles; ++i)
        m.triangles.push_back(in.ConsumeIntegralInRange<std::uint32_t>(0, n_verts - 1));
    for (int t = 0; t < n_triangles; ++t) {
        const std::uint32_t* row = &m.triangles[3 * t];
        m.total_area +=
            make_triangle(load_vec3(&m.verts[3 * row[0]]), load_vec3(&m.verts[3 * row[1]]),
                          load_vec3(&m.verts[3 * row[2]]))
                .area;
    }
    return m;
}

bool in_box(const float* p, const float* start, const float* end) {
    for (int k = 0; k < 3; ++k)
        if (start[k] > p[k] + 1e-6f || end[k] < p[k] - 1e-6f) return false;
    return true;
}

// Every block of a node's level whose cell lies between the cells of its
// support cube's lowest and highest corner must be marked, and no other.
void check_affected(const Forest<3>& forest, const nodeIBM* nodes, std::uint64_t n,
                    FuzzedDataProvider& in) {
    std::vector<std::uint8_t> affected(forest.blocks.len, 0);
    const float delta = in.ConsumeFloatingPointInRange<float>(0.0f, 4.0f);
    const float normal_factor = in.ConsumeFloatingPointInRange<float>(-4.0f, 4.0f);
    ibm__set_blocks_affected_by_nodes(nodes, n, &forest, affected.data(), delta, normal_factor);
    std::vector<std::uint8_t> want(forest.blocks.len, 0);
    for (std::uint64_t i = 0; i < n; ++i) {
        const nodeIBM& node = nodes[i];
        const LevelCells cells(forest.block_size, node.lvl);
        const float h = delta * half_power(node.lvl);
        const Vec3f p = load_vec3(node.normal) * normal_factor + load_vec3(node.pos);
        const LevelCell lo = cells.of({p.x - h, p.y - h, p.z - h});
        const LevelCell hi = cells.of({p.x + h, p.y + h, p.z + h});
        const float per_root = static_cast<float>(std::int32_t{1} << node.lvl);
        for (std::uint64_t b = 0; b < forest.blocks.len; ++b) {
            const Block<3>& block = forest.blocks.data[b];
            if (block_level<3>(&block) != node.lvl) continue;
            // pos * 2^lvl: the block's integer coordinates, exact.
            const auto c = [&](int k) {
                return static_cast<std::int32_t>(block.pos[k] * per_root);
            };
            if (lo.x <= c(0) && c(0) <= hi.x && lo.y <= c(1) && c(1) <= hi.y && lo.z <= c(2) &&
                c(2) <= hi.z)
                want[b] = 1;
        }
    }
    FUZZ_CHECK(affected == want);
}

// The count of pieces taken before a level splits is never above what the
// split of each triangle makes.
void check_split_pieces(const Mesh& m, float max_area) {
    for (std::size_t t = 0; t < m.triangles.size() / 3; ++t) {
        const std::uint32_t* row = &m.triangles[3 * t];
        const GeomTriangle tri =
            make_triangle(load_vec3(&m.verts[3 * row[0]]), load_vec3(&m.verts[3 * row[1]]),
                          load_vec3(&m.verts[3 * row[2]]));
        TriangleList one;
        FUZZ_CHECK(one.push_back(tri).has_value());
        FUZZ_CHECK(split_large_triangles(one, max_area).has_value());
        FUZZ_CHECK(split_pieces(tri, max_area) <= one.size());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const FuzzForest forest(in);
    const Forest<3>& f = *forest.get();
    const float extent = 2.0f * f.block_size;
    const Mesh mesh = pick_mesh(in, extent);
    const float max_area =
        in.ConsumeFloatingPointInRange<float>(1e-3f, 4.0f) * f.block_size * f.block_size;
    if (!(mesh.total_area <= kMaxSplitRatio * max_area)) return 0;
    const float min_area =
        in.ConsumeBool() ? 0.0f : in.ConsumeFloatingPointInRange<float>(-1.0f, 1.0f) * max_area;
    float start[3], end[3];
    for (int k = 0; k < 3; ++k) {
        start[k] = pick_coordinate(in, extent);
        end[k] = in.ConsumeBool() ? pick_coordinate(in, extent) : 4.0f * extent;
    }

    check_split_pieces(mesh, max_area);

    // A budget refuses a level only where its pieces need more; a build
    // that passes is the one without a budget.
    NodeBuildMemory memory{
        in.ConsumeBool() ? UINT64_MAX : in.ConsumeIntegralInRange<std::uint64_t>(0, 1 << 20), false,
        -1, 0, 0};
    std::uint64_t n = 1;
    nodeIBM* nodes = ibm__geometry_nodes_try_build(mesh.verts.data(), mesh.verts.size() / 3,
                                                   mesh.triangles.data(), mesh.triangles.size() / 3,
                                                   &f, min_area, max_area, start, end, &n, &memory);
    FUZZ_CHECK((nodes == nullptr) == (n == 0));
    FUZZ_CHECK(!memory.exhausted || (memory.level >= 0 && memory.bytes > memory.budget && n == 0));
    if (memory.exhausted) {
        memory.budget = UINT64_MAX;
        nodes = ibm__geometry_nodes_try_build(mesh.verts.data(), mesh.verts.size() / 3,
                                              mesh.triangles.data(), mesh.triangles.size() / 3, &f,
                                              min_area, max_area, start, end, &n, &memory);
        FUZZ_CHECK(!memory.exhausted && (nodes == nullptr) == (n == 0));
    }
    for (std::uint64_t i = 0; i < n; ++i) {
        const nodeIBM& node = nodes[i];
        FUZZ_CHECK(node.global_idx == i);
        FUZZ_CHECK(node.lvl >= 0 && node.lvl <= f.max_lvl);
        FUZZ_CHECK(i == 0 || nodes[i - 1].lvl <= node.lvl);
        FUZZ_CHECK(in_box(node.pos, start, end));
        FUZZ_CHECK(find_block<3>(&f, BlockQuery<3>::position(node.pos),
                                 OptLevel::at(static_cast<std::uint8_t>(node.lvl))) != nullptr);
    }
    // Records the organisation would keep, and some placed anywhere at any
    // level up to 30: the marking reads both alike.
    std::vector<nodeIBM> marked(nodes, nodes + n);
    ibm__geometry_nodes_free(nodes);
    const int extra = in.ConsumeIntegralInRange<int>(0, 4);
    for (int i = 0; i < extra; ++i) {
        nodeIBM node{};
        for (float& p : node.pos) p = pick_coordinate(in, extent);
        for (float& c : node.normal) c = in.ConsumeFloatingPointInRange<float>(-1.0f, 1.0f);
        node.lvl = in.ConsumeIntegralInRange<std::int8_t>(
            0, static_cast<std::int8_t>(std::min(30, f.max_lvl + 2)));
        marked.push_back(node);
    }
    check_affected(f, marked.data(), marked.size(), in);
    return 0;
}
