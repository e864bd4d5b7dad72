// The encoder and the vertex index of krinconv against OpenSSL's base64 and
// boost::unordered_flat_map, on the sizes of a two-million-triangle body, on
// one thread and on every core (the peers have one). Inputs are built before
// timing, every case runs several iterations, both encoders write the text
// in the blocks krinconv writes it in (each block kept across iterations),
// and both indexes take
// the same SIMD keys, over the torus in mesher order and shuffled.
#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/unordered/unordered_flat_map.hpp>
#include <openssl/evp.h>

#include "process/join.hpp"
#include "process/key_table.hpp"
#include "support/parallel.hpp"
#include "write/base64.hpp"

namespace {

using namespace krinconv;

const std::vector<unsigned char>& payload() {
    static const std::vector<unsigned char> bytes = [] {
        std::vector<unsigned char> data(
            45 << 20);  // vertex, triangle and surface payloads of 2M triangles
        std::mt19937 bits(3);
        for (auto& b : data) b = static_cast<unsigned char>(bits());
        return data;
    }();
    return bytes;
}

// The characters of one block of the text, as krinconv writes it.
constexpr std::size_t base64_block = 256 << 10;

// Argument: the thread count, 0 for every core.
void Base64Own(benchmark::State& state) {
    set_thread_count(static_cast<unsigned>(state.range(0)));
    // Stretches of the text made by the threads that write it, as krinconv
    // makes its blocks: each thread's block kept across iterations.
    const auto bytes = std::as_bytes(std::span(payload()));
    const std::size_t length = base64_length(bytes.size());
    std::vector<std::string> blocks(thread_count(), std::string(base64_block, '\0'));
    for (auto _ : state) {
        for_each_chunk(chunks_of(length, base64_block), [&](std::size_t b, unsigned worker) {
            const std::size_t first = b * base64_block;
            base64_slice(bytes, first, std::min(base64_block, length - first), blocks[worker].data());
            benchmark::DoNotOptimize(blocks[worker].data());
        });
    }
    set_thread_count(0);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload().size()));
}
BENCHMARK(Base64Own)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void Base64OpenSsl(benchmark::State& state) {
    std::string text(base64_block + 1, '\0');  // the encoder ends every call with a zero
    auto* const out = reinterpret_cast<unsigned char*>(text.data());
    constexpr std::size_t block_bytes = base64_block / 4 * 3;
    for (auto _ : state) {
        for (std::size_t first = 0; first < payload().size(); first += block_bytes) {
            const std::size_t count = std::min(block_bytes, payload().size() - first);
            EVP_EncodeBlock(out, payload().data() + first, static_cast<int>(count));
            benchmark::DoNotOptimize(text.data());
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload().size()));
}
BENCHMARK(Base64OpenSsl)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// A closed torus grid of 1000 x 1000 vertices: two million triangles, the two
// of every quad together and rows in order (as a mesher writes them), or shuffled.
const std::vector<StlTriangle>& torus(bool shuffled) {
    static const std::array<std::vector<StlTriangle>, 2> orders = [] {
        constexpr int n = 1000;
        const auto point = [](int i, int j) {
            const double u = 2 * M_PI * (i % n) / n, v = 2 * M_PI * (j % n) / n;
            const double ring = 2000 + 500 * std::cos(v);
            return Point3{static_cast<float>(ring * std::cos(u)),
                          static_cast<float>(500 * std::sin(v)),
                          static_cast<float>(ring * std::sin(u))};
        };
        std::vector<StlTriangle> list;
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) {
                list.push_back({point(i, j), point(i + 1, j), point(i + 1, j + 1), {0, 0, 1}});
                list.push_back({point(i, j), point(i + 1, j + 1), point(i, j + 1), {0, 0, 1}});
            }
        std::vector<StlTriangle> mixed = list;
        std::shuffle(mixed.begin(), mixed.end(), std::mt19937(9));
        return std::array{std::move(list), std::move(mixed)};
    }();
    return orders[shuffled ? 1 : 0];
}

// Arguments: shuffled (0 or 1), the thread count (0 for every core).
void IndexKeyTable(benchmark::State& state) {
    const auto& triangles = torus(state.range(0) != 0);
    set_thread_count(static_cast<unsigned>(state.range(1)));
    // The index works in the triangles' memory: a copy, touched before each timing.
    std::vector<StlTriangle> overwritten = triangles;
    for (auto _ : state) {
        state.PauseTiming();
        std::ranges::copy(triangles, overwritten.begin());
        state.ResumeTiming();
        // The triangles oriented on the way, which the peer leaves out.
        const JoinedMesh mesh =
            join_vertices(index_vertices(overwritten, [](std::size_t) { return std::string(); }));
        benchmark::DoNotOptimize(mesh.vertices.data());
    }
    set_thread_count(0);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 3 * triangles.size()));
}
BENCHMARK(IndexKeyTable)
    ->ArgsProduct({{0, 1}, {1, 0}})
    ->ArgNames({"shuffled", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);

struct KeyHash {
    std::size_t operator()(const VertexKey& key) const { return hash_of(key); }
};

// The same numbering with one flat-map lookup per corner, on the same SIMD
// keys (in batches of 64 triangles, as ours takes them).
void IndexBoostFlatMap(benchmark::State& state) {
    const auto& triangles = torus(state.range(0) != 0);
    for (auto _ : state) {
        JoinedMesh mesh;
        mesh.triangles.resize(triangles.size());
        mesh.vertices.reserve(triangles.size() / 2);
        boost::unordered_flat_map<VertexKey, std::uint32_t, KeyHash> numbers;
        numbers.reserve(triangles.size() / 2);
        std::array<VertexKey, 3 * 64> keys;
        for (std::size_t first = 0; first < triangles.size(); first += 64) {
            const std::size_t count = std::min<std::size_t>(64, triangles.size() - first);
            vertex_keys(std::span(triangles).subspan(first, count), keys.data());
            for (std::size_t j = 0; j < 3 * count; ++j) {
                const StlTriangle& t = triangles[first + j / 3];
                const Point3 corner = j % 3 == 0 ? t.p0 : j % 3 == 1 ? t.p1 : t.p2;
                const auto [entry, added] =
                    numbers.try_emplace(keys[j], static_cast<std::uint32_t>(mesh.vertices.size()));
                if (added) mesh.vertices.push_back(corner);
                mesh.triangles[first + j / 3][j % 3] = entry->second;
            }
        }
        benchmark::DoNotOptimize(mesh.vertices.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 3 * triangles.size()));
}
BENCHMARK(IndexBoostFlatMap)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("shuffled")
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
    // Every input is built before the first timed case, so that no case pays for it.
    payload();
    torus(false);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
