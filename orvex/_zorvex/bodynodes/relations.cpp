#include "relations.hpp"

#include <cstdint>
#include <vector>

#include "buffer.hpp"
#include "convert.hpp"
#include "globals.hpp"
#include "handles.hpp"
#include "native.h"
#include "pyops.hpp"
#include "records.hpp"

namespace bodynodes {
namespace {

// Nodes grouped by block handle, blocks in the order first met.
class BlockGroups {
public:
    bool init() { return static_cast<bool>(index_ = Ref::steal(PyDict_New())); }

    bool add(PyObject* block, std::size_t node) {
        PyObject* found = PyDict_GetItemWithError(index_.get(), block);
        if (found == nullptr && PyErr_Occurred()) return false;
        std::size_t group = 0;
        if (found != nullptr) {
            group = PyLong_AsSize_t(found);
        } else {
            group = members_.size();
            Ref number = Ref::steal(PyLong_FromSize_t(group));
            if (!number || PyDict_SetItem(index_.get(), block, number.get()) < 0) return false;
            blocks_.push_back(Ref::borrow(block));
            members_.emplace_back();
        }
        members_[group].push_back(node);
        return true;
    }

    // {block: copies of its records, in node order}
    Ref to_dict(std::span<const nodeIBM> records) const {
        Ref result = Ref::steal(PyDict_New());
        if (!result) return {};
        for (std::size_t g = 0; g < blocks_.size(); ++g) {
            Ref array = new_node_array(std::ssize(members_[g]));
            NodeRecords out;
            if (!array || !out.acquire(array.get(), true)) return {};
            for (std::size_t k = 0; k < members_[g].size(); ++k)
                out.records()[k] = records[members_[g][k]];
            if (PyDict_SetItem(result.get(), blocks_[g].get(), array.get()) < 0) return {};
        }
        return result;
    }

private:
    Ref index_;  // block -> group number; uses the handles' own equality and hash
    std::vector<Ref> blocks_;
    std::vector<std::vector<std::size_t>> members_;
};

// np.full_like(nodes, fill_value=-1, dtype=np.int32), stored as nodes_block_idx.
Ref new_block_idx(PyObject* self, PyObject* nodes) {
    Ref full_like = global_attr(Name::np, Name::full_like);
    Ref int32 = full_like ? global_attr(Name::np, Name::int32) : Ref{};
    Ref idx = int32 ? call_kw(full_like.get(), {nodes},
                              {{Name::fill_value, int_minus_one()}, {Name::dtype, int32.get()}})
                    : Ref{};
    if (!idx || !set_attr(self, Name::nodes_block_idx, idx.get())) return {};
    return idx;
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
    if (block_idx_out.view().len !=
        static_cast<Py_ssize_t>(records.size() * sizeof(std::int32_t))) {
        PyErr_SetString(PyExc_SystemError, "np.full_like returned an unexpected array");
        return nullptr;
    }
    std::int32_t* block_idx_of = block_idx_out.data<std::int32_t>();

    BlockGroups groups;
    if (!groups.init()) return nullptr;
    for (std::size_t i = 0; i < records.size(); ++i) {
        Ref block = find_block_at_level(forest, records[i].pos, records[i].lvl);
        if (!block) return nullptr;
        if (block.get() == Py_None) continue;
        if (!block_idx(block.get(), block_idx_of[i]) || !groups.add(block.get(), i)) return nullptr;
    }
    Ref per_block = groups.to_dict(records);
    if (!per_block || !set_attr(self, Name::nodes_per_block, per_block.get())) return nullptr;
    Py_RETURN_NONE;
}

PyObject* add_nodes_per_lvl(PyObject* const* args) {
    PyObject* self = args[0];
    Ref per_lvl = Ref::steal(PyDict_New());
    if (!per_lvl || !set_attr(self, Name::nodes_per_lvl, per_lvl.get())) return nullptr;
    Ref nodes = attr(self, Name::nodes);
    Ref lvl = nodes ? Ref::steal(PyObject_GetItem(nodes.get(), name(Name::lvl))) : Ref{};
    Ref unique = lvl ? global_attr(Name::np, Name::unique) : Ref{};
    Ref levels = unique ? call(unique.get(), lvl.get()) : Ref{};
    Ref it = levels ? Ref::steal(PyObject_GetIter(levels.get())) : Ref{};
    if (!it) return nullptr;
    while (Ref level = Ref::steal(PyIter_Next(it.get()))) {
        Ref mask = Ref::steal(PyObject_RichCompare(lvl.get(), level.get(), Py_EQ));
        Ref of_level = mask ? Ref::steal(PyObject_GetItem(nodes.get(), mask.get())) : Ref{};
        if (!of_level || PyObject_SetItem(per_lvl.get(), level.get(), of_level.get()) < 0)
            return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
}

// The native marking forms 2^lvl as a 32-bit integer, so a level beyond
// 0..30 (which no organised node has) is refused rather than passed on.
bool levels_in_range(std::span<const nodeIBM> records) {
    for (const nodeIBM& n : records) {
        if (n.lvl < 0 || n.lvl > 30) {
            PyErr_Format(PyExc_ValueError, "node levels must lie in 0..30, got %d",
                         static_cast<int>(n.lvl));
            return false;
        }
    }
    return true;
}

PyObject* get_affected_blocks_arr(PyObject* const* args) {
    PyObject* self = args[0];
    PyObject* forest = args[1];
    double normal_factor = 0.0, delta_dirac_size = 0.0;
    if (!to_double(args[2], normal_factor) || !to_double(args[3], delta_dirac_size))
        return nullptr;
    Ref n_blocks = forest_n_blocks(forest);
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
    ibm__set_blocks_affected_by_nodes(
        in.records().data(), in.records().size(),
        reinterpret_cast<const Forest3d*>(static_cast<std::uintptr_t>(forest_ptr)),
        affected.data<std::uint8_t>(), static_cast<float>(delta_dirac_size),
        static_cast<float>(normal_factor));
    return mask.release();
}

constexpr Param kPerBlockParams[] = {{"self", nullptr}, {"forest", "PyForest"}};
constexpr Param kPerLvlParams[] = {{"self", nullptr}};
constexpr Param kAffectedParams[] = {{"self", nullptr},
                                     {"forest", "PyForest"},
                                     {"normal_factor", "float"},
                                     {"delta_dirac_size", "float"}};

}  // namespace

const FunctionDef kAddNodesPerBlockRelationsDef{
    "add_nodes_per_block_relations", "BodyIBMNodes.add_nodes_per_block_relations",
    kPerBlockParams, nullptr, add_nodes_per_block_relations};
const FunctionDef kAddNodesPerLvlDef{"add_nodes_per_lvl", "BodyIBMNodes.add_nodes_per_lvl",
                                       kPerLvlParams, nullptr, add_nodes_per_lvl};
const FunctionDef kGetAffectedBlocksArrDef{
    "get_affected_blocks_arr", "BodyIBMNodes.get_affected_blocks_arr", kAffectedParams,
    "np.ndarray", get_affected_blocks_arr};

}  // namespace bodynodes
