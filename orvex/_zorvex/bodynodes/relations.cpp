/*
 * Groups a body's nodes by the forest block that holds them and by level, and marks the blocks the
 * nodes affect. Both groupings read self.nodes as raw records, give each node a label, compress
 * the labels into runs and pass runs and keys to grouped_dict; the rule that ties them is that
 * group g is keyed by keys[g]. Blocks are found through the batch protocol if the forest offers
 * it, else by one Python call per node. The groupings are stored on self, while the block mask is
 * returned.
 */
#include "relations.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "batch_forest.hpp"
#include "buffer.hpp"
#include "convert.hpp"
#include "globals.hpp"
#include "grouping.hpp"
#include "handles.hpp"
#include "native.h"
#include "native_heap.hpp"
#include "pyops.hpp"
#include "records.hpp"

namespace bodynodes {
namespace {

// Groups numbered by block handle, in the order first met.
class HandleGroups {
public:
    bool init() { return static_cast<bool>(index_ = Ref::steal(PyDict_New())); }

    // The group of `block`, a new one when it is met for the first time.
    bool add(PyObject* block, std::size_t& group) {
        // The result is borrowed, and null means either absent or failed, hence the PyErr_Occurred
        // test. Handles A, B, A get the groups 0, 1, 0.
        PyObject* found = PyDict_GetItemWithError(index_.get(), block);
        if (found == nullptr && PyErr_Occurred()) return false;
        if (found != nullptr) {
            group = PyLong_AsSize_t(found);
            return true;
        }
        // The next free number equals the key's position in keys_, so keys_[group] is the handle
        // first met for that group.
        group = keys_.size();
        Ref number = Ref::steal(PyLong_FromSize_t(group));
        if (!number || PyDict_SetItem(index_.get(), block, number.get()) < 0) return false;
        keys_.push_back(Ref::borrow(block));
        return true;
    }

    const std::vector<Ref>& keys() const { return keys_; }

private:
    Ref index_;  // block -> group number; uses the handles' own equality and hash
    std::vector<Ref> keys_;
};

// np.full_like(nodes, fill_value=-1, dtype=np.int32), stored as nodes_block_idx.
Ref new_block_idx(PyObject* self, PyObject* nodes) {
    Ref full_like = global_attr(Name::np, Name::full_like);
    Ref int32 = full_like ? global_attr(Name::np, Name::int32) : Ref{};
    Ref idx = int32 ? on_native_heap([&] {
        return call_kw(full_like.get(), {nodes},
                       {{Name::fill_value, int_minus_one()}, {Name::dtype, int32.get()}});
    })
                    : Ref{};
    // Stored before the search runs: the callers write block indices through this array's buffer,
    // so they appear in self.nodes_block_idx, and a search that fails midway leaves the array
    // there with what was written so far.
    if (!idx || !set_attr(self, Name::nodes_block_idx, idx.get())) return {};
    return idx;
}

// The block of every node, as its index, and the runs of nodes of one block,
// numbered by group; the keys are the groups' block handles. One
// find_block(pos, lvl) per node.
bool group_by_calls(PyObject* forest, std::span<const nodeIBM> records,
                    std::span<std::int32_t> block_idx_of, Runs& runs, std::vector<Ref>& keys) {
    HandleGroups groups;
    if (!groups.init()) return false;
    HeapVector<std::size_t> group_of(records.size(), kNoGroup);
    for (std::size_t i = 0; i < records.size(); ++i) {
        Ref block = find_block_at_level(forest, records[i].pos, records[i].lvl);
        if (!block) return false;
        // A node without a block keeps the -1 that new_block_idx filled in and the label kNoGroup.
        if (block.get() == Py_None) continue;
        if (!block_idx(block.get(), block_idx_of[i]) || !groups.add(block.get(), group_of[i]))
            return false;
    }
    runs = label_runs(records.size(), [&](std::size_t i) { return group_of[i]; });
    keys = groups.keys();
    return true;
}

// The same through the batch protocol: runs by block index, groups numbered
// along the runs, and one find_block per group, at its first node, for the
// handle that keys it.
bool group_by_batch(PyObject* forest, const BatchForest& batch, std::span<const nodeIBM> records,
                    std::span<std::int32_t> block_idx_of, Runs& runs, std::vector<Ref>& keys) {
    const bool located = batch.locate(
        records.size(), true,
        [&](std::size_t i, float* pos, std::int8_t& lvl) {
            std::copy(std::begin(records[i].pos), std::end(records[i].pos), pos);
            lvl = records[i].lvl;
        },
        [&](std::size_t i, std::int64_t block) {
            // A negative index means no block; the entry keeps its initial -1.
            if (block < 0) return true;
            // The index array is int32, so block 2147483648 raises here instead of wrapping to a
            // negative number that would read as no block.
            if (block > std::numeric_limits<std::int32_t>::max()) {
                PyErr_Format(PyExc_OverflowError, "Python integer %lld out of bounds for int32",
                             static_cast<long long>(block));
                return false;
            }
            block_idx_of[i] = static_cast<std::int32_t>(block);
            return true;
        });
    if (!located) return false;
    // These labels are still raw block indices. The sign is tested before the cast, since a
    // negative index would become a huge unsigned label.
    runs = label_runs(records.size(), [&](std::size_t i) {
        return block_idx_of[i] < 0 ? kNoGroup : static_cast<std::size_t>(block_idx_of[i]);
    });
    // Maps block index to dense group number and is indexed without a check, so block indices must
    // lie below n_blocks(). For the node blocks 7, 7, -1, 4, 7, block 7 becomes group 0 with first
    // node 0 and block 4 becomes group 1 with first node 3; the last run maps back to group 0.
    HeapVector<std::size_t> group_of_block(batch.n_blocks(), kNoGroup);
    std::vector<std::size_t> first_node;
    std::size_t first = 0;
    for (Run& r : runs.list) {
        if (r.group != kNoGroup) {
            std::size_t& g = group_of_block[r.group];
            if (g == kNoGroup) {
                g = first_node.size();
                first_node.push_back(first);
            }
            r.group = g;
        }
        // Runs without a block are counted too, which keeps `first` at the node where the next run
        // starts.
        first += r.count;
    }
    keys.reserve(first_node.size());
    // Going through first_node in group order puts the handle of group g at keys[g].
    for (const std::size_t i : first_node) {
        Ref block = find_block_at_level(forest, records[i].pos, records[i].lvl);
        if (!block) return false;
        // The two lookups disagree about this node. The group would have no handle to be keyed by,
        // so this is an error rather than a skipped node.
        if (block.get() == Py_None) {
            PyErr_Format(PyExc_ValueError,
                         "forest.find_block found no block where forest.find_blocks found block "
                         "%d",
                         static_cast<int>(block_idx_of[i]));
            return false;
        }
        keys.push_back(std::move(block));
    }
    return true;
}

PyObject* add_nodes_per_block_relations(PyObject* const* args) {
    PyObject* self = args[0];
    PyObject* forest = args[1];
    Ref nodes = attr(self, Name::nodes);
    Ref block_idx_array = nodes ? new_block_idx(self, nodes.get()) : Ref{};
    NodeRecords in;
    Buffer block_idx_out;
    if (!block_idx_array || !in.acquire(nodes.get(), false) ||
        !block_idx_out.acquire(block_idx_array.get(), PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE))
        return nullptr;
    const std::span<const nodeIBM> records = in.records();
    // np.full_like is looked up at run time, and the span below takes its length from the records,
    // not from the array. Ten records need exactly 40 bytes; a shorter array would be written past
    // its end.
    if (block_idx_out.view().len !=
        static_cast<Py_ssize_t>(records.size() * sizeof(std::int32_t))) {
        PyErr_SetString(PyExc_SystemError, "np.full_like returned an unexpected array");
        return nullptr;
    }
    const std::span<std::int32_t> block_idx_of(block_idx_out.data<std::int32_t>(), records.size());

    Runs runs;
    std::vector<Ref> keys;
    BatchForest batch;
    // Negative is an error with an exception set, 1 selects the batch protocol, and anything else
    // falls back to single calls.
    const int offered = batch.acquire(forest);
    if (offered < 0 ||
        !(offered == 1 ? group_by_batch(forest, batch, records, block_idx_of, runs, keys)
                       : group_by_calls(forest, records, block_idx_of, runs, keys)))
        return nullptr;
    Ref per_block = grouped_dict(records, runs, keys);
    // Set after the grouping has succeeded, so a failed search leaves an earlier nodes_per_block
    // in place.
    if (!per_block || !set_attr(self, Name::nodes_per_block, per_block.get())) return nullptr;
    Py_RETURN_NONE;
}

// {np.int8(l): the nodes of level l} for every level present, ascending.
Ref per_level_dict(std::span<const nodeIBM> records) {
    constexpr int kLevels = 256;  // every int8 value, from -128
    Runs runs = label_runs(records.size(), [&](std::size_t i) {
        // The sum is formed as int, so it cannot overflow int8: level -128 gives label 0, level 0
        // gives 128 and level 127 gives 255.
        return static_cast<std::size_t>(records[i].lvl + 128);
    });
    std::vector<std::size_t> group_of_level(kLevels, kNoGroup);
    // The 0 only marks a level as present; the loop below replaces it with the real group number.
    // Levels 5, 3, 5 have labels 133, 131, 133; walking upwards makes level 3 group 0 and level 5
    // group 1, so the nodes end up in groups 1, 0, 1.
    for (const Run& r : runs.list) group_of_level[r.group] = 0;
    Ref int8 = global_attr(Name::np, Name::int8);
    if (!int8) return {};
    std::vector<Ref> keys;
    for (int v = 0; v < kLevels; ++v) {
        if (group_of_level[v] == kNoGroup) continue;
        Ref number = Ref::steal(PyLong_FromLong(v - 128));
        Ref key = number ? call(int8.get(), number.get()) : Ref{};
        if (!key) return {};
        group_of_level[v] = keys.size();
        keys.push_back(std::move(key));
    }
    for (Run& r : runs.list) r.group = group_of_level[r.group];  // no label is kNoGroup
    return grouped_dict(records, runs, keys);
}

PyObject* add_nodes_per_lvl(PyObject* const* args) {
    PyObject* self = args[0];
    Ref per_lvl = Ref::steal(PyDict_New());
    // The empty dictionary is stored before the nodes are read and later filled in place, so a
    // failure below leaves self with an empty nodes_per_lvl, not the previous one.
    if (!per_lvl || !set_attr(self, Name::nodes_per_lvl, per_lvl.get())) return nullptr;
    Ref nodes = attr(self, Name::nodes);
    NodeRecords in;
    if (!nodes || !in.acquire(nodes.get(), false)) return nullptr;
    Ref grouped = per_level_dict(in.records());
    if (!grouped || PyDict_Update(per_lvl.get(), grouped.get()) < 0) return nullptr;
    Py_RETURN_NONE;
}

// The native marking forms 2^lvl as a 32-bit integer, so a level beyond
// 0..kMaxLevel (which no organised node has) is refused rather than passed on.
bool levels_in_range(std::span<const nodeIBM> records) {
    for (const nodeIBM& n : records) {
        if (n.lvl < 0 || n.lvl > orvex::kMaxLevel) {
            PyErr_Format(PyExc_ValueError, "node levels must lie in 0..%d, got %d",
                         static_cast<int>(orvex::kMaxLevel), static_cast<int>(n.lvl));
            return false;
        }
    }
    return true;
}

PyObject* get_affected_blocks_arr(PyObject* const* args) {
    PyObject* self = args[0];
    PyObject* forest = args[1];
    double normal_factor = 0.0, delta_dirac_size = 0.0;
    // Both values are narrowed to float for the native call, so their ranges are checked against
    // f32 while they are still doubles.
    if (!to_double(args[2], normal_factor) || !to_double(args[3], delta_dirac_size) ||
        !check_f32(args[2], normal_factor, "normal_factor", F32Range::finite) ||
        !check_f32(args[3], delta_dirac_size, "delta_dirac_size", F32Range::non_negative))
        return nullptr;
    Ref n_blocks = forest_n_blocks(forest);
    // A one-element shape tuple: the mask has one byte per block, starting at 0.
    Ref shape = n_blocks ? Ref::steal(PyTuple_Pack(1, n_blocks.get())) : Ref{};
    Ref zeros = shape ? global_attr(Name::np, Name::zeros) : Ref{};
    Ref uint8 = zeros ? global_attr(Name::np, Name::uint8) : Ref{};
    Ref mask = uint8 ? call_kw(zeros.get(), {shape.get()}, {{Name::dtype, uint8.get()}}) : Ref{};
    Buffer affected;
    if (!mask || !affected.acquire(mask.get(), PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE)) return nullptr;
    Ref nodes = attr(self, Name::nodes);
    NodeRecords in;
    std::uint64_t forest_ptr = 0;
    if (!nodes || !in.acquire(nodes.get(), false) || !levels_in_range(in.records()) ||
        !forest_address(forest, forest_ptr))
        return nullptr;
    // The native function gets bare pointers and no mask length, so the mask must be sized from
    // this same forest, and `in` and `affected` must hold their buffers until it returns. It takes
    // delta_dirac_size before normal_factor, the reverse of the Python order; both are floats, so
    // a swap would compile unnoticed.
    ibm__set_blocks_affected_by_nodes(
        in.records().data(), in.records().size(),
        reinterpret_cast<const Forest3d*>(static_cast<std::uintptr_t>(forest_ptr)),
        affected.data<std::uint8_t>(), static_cast<float>(delta_dirac_size),
        static_cast<float>(normal_factor));
    return mask.release();
}

constexpr Param kPerBlockParams[] = {{"self", nullptr}, {"forest", "PyForest"}};
constexpr Param kPerLvlParams[] = {{"self", nullptr}};
// The order matches the args indices read above: normal_factor is args[2] and delta_dirac_size is
// args[3].
constexpr Param kAffectedParams[] = {{"self", nullptr},
                                     {"forest", "PyForest"},
                                     {"normal_factor", "float"},
                                     {"delta_dirac_size", "float"}};

}  // namespace

const FunctionDef kAddNodesPerBlockRelationsDef{
    "add_nodes_per_block_relations", "BodyIBMNodes.add_nodes_per_block_relations", kPerBlockParams,
    nullptr, add_nodes_per_block_relations};
const FunctionDef kAddNodesPerLvlDef{"add_nodes_per_lvl", "BodyIBMNodes.add_nodes_per_lvl",
                                     kPerLvlParams, nullptr, add_nodes_per_lvl};
const FunctionDef kGetAffectedBlocksArrDef{"get_affected_blocks_arr",
                                           "BodyIBMNodes.get_affected_blocks_arr", kAffectedParams,
                                           "np.ndarray", get_affected_blocks_arr};

}  // namespace bodynodes
