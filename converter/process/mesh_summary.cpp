#include "process/mesh_summary.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include "support/parallel.hpp"

namespace krinconv {

double signed_volume(std::span<const Point3> vertices, std::span<const TriangleIndices> triangles) {
    // The terms are computed on every core, chunk by chunk, and each chunk's
    // join the sum after the chunk before it: the sum is the one a single
    // loop over the triangles gives, whatever the number of threads.
    constexpr std::size_t grain = 65536;
    const std::size_t chunks = chunks_of(triangles.size(), grain);
    // Allocated before any chunk waits for another, so that none fails while one waits.
    std::vector<std::unique_ptr<double[]>> terms(std::min<std::size_t>(thread_count(), chunks));
    for (auto& buffer : terms) buffer = std::make_unique_for_overwrite<double[]>(grain);
    double six_volume = 0;
    std::atomic<std::size_t> summed{0};  // chunks in the sum
    for_each_chunk(chunks, [&](std::size_t chunk, unsigned worker) {
        const auto mine =
            triangles.subspan(chunk * grain, std::min(grain, triangles.size() - chunk * grain));
        for (std::size_t i = 0; i < mine.size(); ++i) {
            const TriangleIndices& t = mine[i];
            const Point3 a = vertices[t[0]], b = vertices[t[1]], c = vertices[t[2]];
            // a . (b x c), the tetrahedron of the triangle and the origin.
            terms[worker][i] = double(a.x) * (double(b.y) * c.z - double(b.z) * c.y) +
                               double(a.y) * (double(b.z) * c.x - double(b.x) * c.z) +
                               double(a.z) * (double(b.x) * c.y - double(b.y) * c.x);
        }
        // Chunks are handed out in order, so the one waited for is under way.
        for (std::size_t done; (done = summed.load(std::memory_order_acquire)) != chunk;)
            summed.wait(done, std::memory_order_acquire);
        for (std::size_t i = 0; i < mine.size(); ++i) six_volume += terms[worker][i];
        summed.store(chunk + 1, std::memory_order_release);
        summed.notify_all();
    });
    return six_volume / 6;
}

EdgeCounts count_edges(std::span<const TriangleIndices> triangles) {
    std::vector<std::uint64_t> edges;
    edges.reserve(3 * triangles.size());
    for (const TriangleIndices& t : triangles)
        for (int i = 0; i < 3; ++i) {
            const std::uint32_t a = t[i], b = t[(i + 1) % 3];
            edges.push_back(std::uint64_t{std::min(a, b)} << 32 | std::max(a, b));
        }
    std::ranges::sort(edges);
    EdgeCounts counts;
    for (std::size_t i = 0; i < edges.size();) {
        std::size_t j = i + 1;
        while (j < edges.size() && edges[j] == edges[i]) ++j;
        if (j - i == 1) ++counts.open;
        if (j - i > 2) ++counts.crowded;
        i = j;
    }
    return counts;
}

MeshSummary summarise(std::span<const Point3> vertices,
                      std::span<const TriangleIndices> triangles) {
    MeshSummary summary;
    std::vector<std::uint32_t> used;
    used.reserve(3 * triangles.size());
    for (const TriangleIndices& t : triangles) used.insert(used.end(), t.begin(), t.end());
    std::ranges::sort(used);
    used.erase(std::unique(used.begin(), used.end()), used.end());
    summary.vertices = used.size();
    if (!used.empty()) summary.low = summary.high = vertices[used.front()];
    for (const std::uint32_t v : used) {
        const Point3 p = vertices[v];
        summary.low = {std::min(summary.low.x, p.x), std::min(summary.low.y, p.y),
                       std::min(summary.low.z, p.z)};
        summary.high = {std::max(summary.high.x, p.x), std::max(summary.high.y, p.y),
                        std::max(summary.high.z, p.z)};
    }
    summary.edges = count_edges(triangles);
    summary.volume = signed_volume(vertices, triangles);
    return summary;
}

}  // namespace krinconv
