#include "organize.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/heap_array.hpp"
#include "base/stable_rank.hpp"
#include "base/stream_store.hpp"
#include "base/threads.hpp"
#include "batch_forest.hpp"
#include "globals.hpp"
#include "handles.hpp"
#include "native_heap.hpp"
#include "pyops.hpp"
#include "records.hpp"

namespace bodynodes {
namespace {

// numpy's order of two scalars: NaN after every number, NaNs equal.
template <class T>
int compare(T a, T b) {
    if (a < b) return -1;
    if (a > b) return 1;
    if (a == b) return 0;
    if (a != a) return b != b ? 0 : 1;
    return -1;
}

// numpy compares a vector field as raw bytes, as memcmp does.
int compare_bytes(const nodeIBM& a, const nodeIBM& b, std::size_t offset, std::size_t size) {
    return std::memcmp(reinterpret_cast<const char*>(&a) + offset,
                       reinterpret_cast<const char*>(&b) + offset, size);
}

// Frozen: numpy's structured sort order with order="lvl", relied on by the solver,
// which indexes nodes by position.
// The order of numpy's structured sort with order="lvl": lvl, then every
// other field in record order; scalars by value, vectors by their bytes.
bool level_order(const nodeIBM& a, const nodeIBM& b) {
    const float nodeIBM::* const middle[] = {&nodeIBM::area, &nodeIBM::rho_interp,
                                             &nodeIBM::u_friction, &nodeIBM::pres_grad};
    const float nodeIBM::* const late[] = {&nodeIBM::tdma_y_plus, &nodeIBM::visc_spread,
                                           &nodeIBM::dirac_sum};
    if (const int c = compare(a.lvl, b.lvl)) return c < 0;
    if (const int c = compare(a.global_idx, b.global_idx)) return c < 0;
    // pos and normal are adjacent, as are u_interp .. u_interp_ref.
    if (const int c = compare_bytes(a, b, offsetof(nodeIBM, pos), 2 * sizeof a.pos)) return c < 0;
    for (const auto field : middle)
        if (const int c = compare(a.*field, b.*field)) return c < 0;
    if (const int c = compare(a.tdma_n_div, b.tdma_n_div)) return c < 0;
    for (const auto field : late)
        if (const int c = compare(a.*field, b.*field)) return c < 0;
    return compare_bytes(a, b, offsetof(nodeIBM, u_interp), 5 * sizeof a.u_interp) < 0;
}

// What decides almost every comparison, held apart from the records.
struct SortKey {
    std::int8_t lvl;
    std::uint64_t global_idx;
    std::uint64_t pos_prefix;  // the first 8 bytes of pos, in memcmp order
    std::size_t index;
};

SortKey sort_key(const nodeIBM& r, std::size_t index) {
    std::uint64_t prefix = 0;
    std::memcpy(&prefix, r.pos, sizeof prefix);
    if constexpr (std::endian::native == std::endian::little) prefix = std::byteswap(prefix);
    return {r.lvl, r.global_idx, prefix, index};
}

// Positions of records, allocated without zeroing so that threads touch them
// first: the first `size` are set.
struct Positions {
    HeapBuffer<std::size_t> at;
    std::size_t size = 0;
    std::span<const std::size_t> view() const { return {at.get(), size}; }
};

// Positions of the records with lvl >= 0, in numpy's order="lvl" sort order.
Positions sorted_by_level(std::span<const nodeIBM> records) {
    // Builder output arrives sorted already; checking while filtering keeps
    // that case to one pass over the records, batch by batch on every thread:
    // each batch checks its kept records in order and lists them from its
    // own first slot, the batches' ends are checked against each other after,
    // and the lists close up where records were dropped.
    const std::size_t n_batches = orvex::batches_of(records.size(), kRecordsPerBatch);
    struct Kept {
        std::size_t count = 0;
        bool sorted = true;
    };
    std::vector<Kept> kept(n_batches);
    Positions order{new_heap_buffer<std::size_t>(records.size())};
    orvex::for_each_batch(n_batches, [&](std::size_t b) {
        // Stored once at the end: the batches' entries share cache lines.
        Kept k;
        std::size_t* const listed = order.at.get() + b * kRecordsPerBatch;
        for (std::size_t i = b * kRecordsPerBatch;
             i < std::min(records.size(), (b + 1) * kRecordsPerBatch); ++i) {
            if (records[i].lvl < 0) continue;
            if (k.count > 0 && k.sorted)
                k.sorted = !level_order(records[i], records[listed[k.count - 1]]);
            listed[k.count++] = i;
        }
        kept[b] = k;
    });
    bool sorted = true;
    for (std::size_t b = 0; b < n_batches; ++b) {
        if (kept[b].count == 0) continue;
        std::size_t* const listed = order.at.get() + b * kRecordsPerBatch;
        std::size_t* const to = order.at.get() + order.size;
        sorted = sorted && kept[b].sorted &&
                 (order.size == 0 || !level_order(records[listed[0]], records[to[-1]]));
        if (to != listed) std::memmove(to, listed, kept[b].count * sizeof(std::size_t));
        order.size += kept[b].count;
    }
    if (sorted) return order;

    std::vector<SortKey> keys(order.size);
    for (std::size_t k = 0; k < order.size; ++k)
        keys[k] = sort_key(records[order.at[k]], order.at[k]);
    std::sort(keys.begin(), keys.end(), [&](const SortKey& a, const SortKey& b) {
        if (a.lvl != b.lvl) return a.lvl < b.lvl;
        if (a.global_idx != b.global_idx) return a.global_idx < b.global_idx;
        if (a.pos_prefix != b.pos_prefix) return a.pos_prefix < b.pos_prefix;
        return level_order(records[a.index], records[b.index]);
    });
    for (std::size_t k = 0; k < order.size; ++k) order.at[k] = keys[k].index;
    return order;
}

// The records kept by organisation, in level order, with their blocks' memory
// indices: the first `size` entries of each array.
struct Placed {
    HeapBuffer<std::size_t> records;
    HeapBuffer<std::int64_t> mem_idx;
    std::size_t size = 0;

    // Room for n, not yet written, so that threads touch it first.
    explicit Placed(std::size_t n)
        : records(new_heap_buffer<std::size_t>(n)), mem_idx(new_heap_buffer<std::int64_t>(n)) {}
    void add(std::size_t record, std::int64_t m) {
        records[size] = record;
        mem_idx[size++] = m;
    }
};

// One find_block(pos, lvl) per record, then is_runned and mem_idx of its block.
bool place_by_calls(PyObject* forest, std::span<const nodeIBM> records,
                    std::span<const std::size_t> order, Placed& placed) {
    for (const std::size_t i : order) {
        const nodeIBM& r = records[i];
        Ref block = find_block_at_level(forest, r.pos, r.lvl);
        if (!block) return false;
        if (block.get() == Py_None) continue;
        const int runs = block_is_runned(block.get());
        if (runs < 0) return false;
        if (runs == 0) continue;
        std::int64_t m = 0;
        if (!block_mem_idx(block.get(), m)) return false;
        placed.add(i, m);
    }
    return true;
}

// Keeps, batch by batch on every thread and in order, the records
// record_of(k), k < n, whose block block_of(k) (-1 for none) runs, with the
// block's memory index.
template <class RecordOf, class BlockOf>
void keep_running(const BatchForest& forest, std::size_t n, RecordOf record_of, BlockOf block_of,
                  Placed& placed) {
    const auto kept = [&](std::size_t k) {
        const std::int64_t b = block_of(k);
        return b >= 0 && forest.runs(static_cast<std::size_t>(b));
    };
    const std::size_t n_batches = orvex::batches_of(n, kRecordsPerBatch);
    std::vector<std::size_t> start(n_batches + 1, 0);
    const auto batch = [&](std::size_t b, auto&& each) {
        for (std::size_t k = b * kRecordsPerBatch; k < std::min(n, (b + 1) * kRecordsPerBatch); ++k)
            if (kept(k)) each(k);
    };
    orvex::for_each_batch(n_batches, [&](std::size_t b) {
        // Stored once: the batches' entries share cache lines.
        std::size_t n_kept = 0;
        batch(b, [&](std::size_t) { ++n_kept; });
        start[b + 1] = n_kept;
    });
    for (std::size_t b = 0; b < n_batches; ++b) start[b + 1] += start[b];
    orvex::for_each_batch(n_batches, [&](std::size_t b) {
        std::size_t j = start[b];
        batch(b, [&](std::size_t k) {
            placed.records[j] = record_of(k);
            placed.mem_idx[j++] = forest.mem_idx(static_cast<std::size_t>(block_of(k)));
        });
    });
    placed.size = start[n_batches];
}

// The same through the batch protocol: no Python call per record.
bool place_by_batch(const BatchForest& forest, std::span<const nodeIBM> records,
                    std::span<const std::size_t> order, Placed& placed) {
    const HeapBuffer<std::int64_t> blocks = new_heap_buffer<std::int64_t>(order.size());
    if (!forest.find_all(
            order.size(), true,
            [&](std::size_t k, float* pos, std::int8_t& lvl) {
                const nodeIBM& r = records[order[k]];
                std::copy(std::begin(r.pos), std::end(r.pos), pos);
                lvl = r.lvl;
            },
            blocks.get()))
        return false;
    keep_running(
        forest, order.size(), [&](std::size_t k) { return order[k]; },
        [&](std::size_t k) { return blocks[k]; }, placed);
    return true;
}

// self.nodes = the placed records, each at its rank by memory index (read in
// level order), numbered by its new position.
bool store_organised(PyObject* self, std::span<const nodeIBM> records, Placed& placed) {
    const std::span<std::int64_t> rank(placed.mem_idx.get(), placed.size);
    orvex::rank_stably(rank);
    Ref result = new_node_array(std::ssize(rank));
    NodeRecords out;
    if (!result || !out.acquire(result.get(), true)) return false;
    const std::span<nodeIBM> dst = out.records();
    // Records go to scattered ranks: threads that met on fresh pages would
    // wait for each other's page zeroing, so every thread maps a slice first.
    orvex::populate(dst.data(), dst.size_bytes());
    orvex::for_each_range(rank.size(), kRecordsPerBatch, [&](std::size_t from, std::size_t to) {
        for (std::size_t k = from; k < to; ++k) {
            const auto j = static_cast<std::size_t>(rank[k]);
            nodeIBM r;
            copy_record(r, records[placed.records[k]]);
            r.global_idx = j;
            orvex::stream_store(dst[j], r);
        }
        orvex::stream_fence();
    });
    return set_attr(self, Name::nodes, result.get());
}

PyObject* organize_nodes(PyObject* const* args) {
    PyObject* self = args[0];
    PyObject* forest = args[1];
    Ref nodes = attr(self, Name::nodes);
    if (!nodes) return nullptr;
    // A record array is masked in place; anything else goes through numpy's
    // mask first, so that its errors are numpy's.
    NodeRecords in;
    const int direct = in.try_acquire(nodes.get(), false);
    if (direct < 0) return nullptr;
    Ref kept;
    if (direct == 0) {
        Ref lvl = Ref::steal(PyObject_GetItem(nodes.get(), name(Name::lvl)));
        Ref mask = lvl ? Ref::steal(PyObject_RichCompare(lvl.get(), int_zero(), Py_GE)) : Ref{};
        kept = mask ? Ref::steal(PyObject_GetItem(nodes.get(), mask.get())) : Ref{};
        // The mask flattens every shape and layout: only the dtype can be wrong.
        const int held = kept ? in.try_acquire(kept.get(), false) : -1;
        if (held == 0) PyErr_SetString(PyExc_TypeError, "nodes must be an array of nodeIBM_dtype");
        if (held != 1) return nullptr;
    }
    const std::span<const nodeIBM> records = in.records();

    Positions order = sorted_by_level(records);
    Placed placed(order.size);
    BatchForest batch;
    const int offered = batch.acquire(forest);
    if (offered < 0 || !(offered == 1 ? place_by_batch(batch, records, order.view(), placed)
                                      : place_by_calls(forest, records, order.view(), placed)))
        return nullptr;
    // Released before the copy allocates its array.
    order.at.reset();
    if (!store_organised(self, records, placed)) return nullptr;
    Py_RETURN_NONE;
}

constexpr Param kParams[] = {{"self", nullptr}, {"forest", "PyForest"}};

}  // namespace

const FunctionDef kOrganizeNodesDef{"_organize_nodes", "BodyIBMNodes._organize_nodes", kParams,
                                    nullptr, organize_nodes};

Ref construct_built(PyObject* cls, PyObject* nodes, std::span<const std::uint64_t> blocks,
                    PyObject* forest) {
    NodeRecords in;
    BatchForest batch;
    const int offered = batch.acquire(forest);
    if (offered < 0 || !in.acquire(nodes, false)) return {};
    if (offered == 0) return call(cls, nodes, forest);
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    Ref no_args = Ref::steal(PyTuple_New(0));
    Ref self = no_args ? Ref::steal(type->tp_new(type, no_args.get(), nullptr)) : Ref{};
    if (!self || !set_attr(self.get(), Name::nodes, nodes)) return {};
    // What __init__ and _organize_nodes do, less what the builder already
    // knows: its records come in level order, and where each one lies.
    const std::span<const nodeIBM> records = in.records();
    Placed placed(records.size());
    keep_running(
        batch, records.size(), [](std::size_t k) { return k; },
        [&](std::size_t k) { return static_cast<std::int64_t>(blocks[k]); }, placed);
    if (!store_organised(self.get(), records, placed)) return {};
    return self;
}

}  // namespace bodynodes
