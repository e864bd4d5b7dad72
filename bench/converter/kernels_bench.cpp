// The encoder and the vertex index of krinconv against OpenSSL's base64 and
// boost::unordered_flat_map, on the sizes of a two-million-triangle body.
// Inputs are built before timing and every case runs several iterations.
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/unordered/unordered_flat_map.hpp>
#include <openssl/evp.h>

#include "process/join.hpp"
#include "process/key_table.hpp"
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

void Base64Own(benchmark::State& state) {
    for (auto _ : state) {
        std::string text;
        append_base64(text, std::as_bytes(std::span(payload())));
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload().size()));
}
BENCHMARK(Base64Own)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void Base64OpenSsl(benchmark::State& state) {
    for (auto _ : state) {
        std::string text(base64_length(payload().size()) + 1, '\0');
        const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                           payload().data(), static_cast<int>(payload().size()));
        text.resize(static_cast<std::size_t>(length));
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload().size()));
}
BENCHMARK(Base64OpenSsl)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// A closed torus grid of 1000 x 1000 vertices: two million triangles in row order.
const std::vector<StlTriangle>& torus() {
    static const std::vector<StlTriangle> triangles = [] {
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
        return list;
    }();
    return triangles;
}

void IndexKeyTable(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(index_vertices(torus()).vertices.data());
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 3 * torus().size()));
}
BENCHMARK(IndexKeyTable)->Unit(benchmark::kMillisecond)->MinTime(1.0);

struct KeyHash {
    std::size_t operator()(const VertexKey& key) const { return hash_of(key); }
};

// The same numbering with one flat-map lookup per corner.
void IndexBoostFlatMap(benchmark::State& state) {
    for (auto _ : state) {
        VertexIndex index;
        index.corners.resize(torus().size());
        index.vertices.reserve(torus().size() / 2);
        boost::unordered_flat_map<VertexKey, std::uint32_t, KeyHash> numbers;
        numbers.reserve(torus().size() / 2);
        for (std::size_t i = 0; i < torus().size(); ++i) {
            const StlTriangle& t = torus()[i];
            const Point3 corners[] = {t.p0, t.p1, t.p2};
            for (int c = 0; c < 3; ++c) {
                const auto [entry, added] = numbers.try_emplace(
                    vertex_key(corners[c]), static_cast<std::uint32_t>(index.vertices.size()));
                if (added) index.vertices.push_back(corners[c]);
                index.corners[i][c] = entry->second;
            }
        }
        benchmark::DoNotOptimize(index.vertices.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 3 * torus().size()));
}
BENCHMARK(IndexBoostFlatMap)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
    // Every input is built before the first timed case, so that no case pays for it.
    payload();
    torus();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
