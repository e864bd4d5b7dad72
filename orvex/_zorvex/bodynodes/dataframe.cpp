#include "dataframe.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "batch_forest.hpp"
#include "buffer.hpp"
#include "convert.hpp"
#include "globals.hpp"
#include "handles.hpp"
#include "pyops.hpp"
#include "records.hpp"

namespace bodynodes {
namespace {

constexpr std::array kRequired{Name::x, Name::y, Name::z, Name::area, Name::nx, Name::ny, Name::nz};

// One required column read as float64 values, one per row.
class Column {
public:
    // df[key].to_numpy(dtype=np.float64), held; false with an exception set,
    // ValueError when it is not one value per row.
    bool acquire(PyObject* df, Name key, Py_ssize_t n_rows) {
        Ref series = Ref::steal(PyObject_GetItem(df, name(key)));
        Ref to_numpy = series ? attr(series.get(), Name::to_numpy) : Ref{};
        Ref float64 = to_numpy ? global_attr(Name::np, Name::float64) : Ref{};
        Ref values = float64 ? call_kw(to_numpy.get(), {}, {{Name::dtype, float64.get()}}) : Ref{};
        if (!values || !buffer_.acquire(values.get(), PyBUF_RECORDS_RO)) return false;
        const Py_buffer& v = buffer_.view();
        if (v.ndim == 1 && v.shape[0] == n_rows && v.itemsize == sizeof(double)) return true;
        PyErr_Format(PyExc_ValueError, "column '%U' must hold one number per row", name(key));
        return false;
    }

    // The value of `row`, 0 <= row < n_rows.
    double operator[](Py_ssize_t row) const {
        double value = 0.0;
        const Py_buffer& v = buffer_.view();
        std::memcpy(&value, static_cast<const char*>(v.buf) + row * v.strides[0], sizeof value);
        return value;
    }

private:
    Buffer buffer_;
};

// KeyError "Dataframe have missing keys: [...] missing" unless every required
// column is present.
bool check_required_columns(PyObject* df) {
    Ref columns = attr(df, Name::columns);
    Ref missing = Ref::steal(PyList_New(0));
    if (!columns || !missing) return false;
    for (const Name key : kRequired) {
        const int present = PySequence_Contains(columns.get(), name(key));
        if (present < 0) return false;
        if (present == 0 && PyList_Append(missing.get(), name(key)) < 0) return false;
    }
    if (PyList_GET_SIZE(missing.get()) == 0) return true;
    Ref message =
        Ref::steal(PyUnicode_FromFormat("Dataframe have missing keys: %S missing", missing.get()));
    if (message) PyErr_SetObject(builtin_key_error(), message.get());
    return false;
}

// Whether p lies beyond the box in some axis; the box's faces belong to it.
// A coordinate that is not finite is not judged here: an infinity, like a
// NaN, goes on to the forest's lookup.
bool outside(const Triple& p, const Triple& start, const Triple& end) {
    for (std::size_t k = 0; k < 3; ++k)
        if (std::isfinite(p[k]) && (p[k] < start[k] || p[k] > end[k])) return true;
    return false;
}

using Columns = std::array<Column, kRequired.size()>;

// Record `r` made from row i, in the block of level `lvl`.
void fill_row(nodeIBM& r, const Columns& col, Py_ssize_t i, std::int8_t lvl) {
    r.lvl = lvl;
    for (std::size_t k = 0; k < 3; ++k) {
        r.pos[k] = static_cast<float>(col[k][i]);
        r.normal[k] = static_cast<float>(col[4 + k][i]);
    }
    r.area = static_cast<float>(col[3][i]);
}

// Appends a copy of `node` at level `lvl`.
void add_copy(std::vector<nodeIBM>& extra, const nodeIBM& node, std::int8_t lvl) {
    copy_record(extra.emplace_back(), node);
    extra.back().lvl = lvl;
}

// Appends a copy of `node` for every running ancestor of `block`, walking up
// until the first one that is missing or not running.
bool add_ancestor_copies(PyObject* block, const nodeIBM& node, std::vector<nodeIBM>& extra) {
    Ref b = block_parent(block);
    while (b && b.get() != Py_None) {
        const int runs = block_is_runned(b.get());
        if (runs < 0) return false;
        if (runs == 0) return true;
        std::int8_t lvl = 0;
        if (!block_lvl(b.get(), lvl)) return false;
        add_copy(extra, node, lvl);
        b = block_parent(b.get());
    }
    return static_cast<bool>(b);
}

// The rows' records and ancestor copies. One find_block per row in the box,
// then the block's lvl and its parents' is_runned, lvl and parent.
bool place_by_calls(PyObject* forest, const Columns& col, const Triple& start, const Triple& end,
                    std::span<nodeIBM> slots, std::vector<nodeIBM>& extra) {
    for (std::size_t i = 0; i < slots.size(); ++i) {
        const Py_ssize_t row = static_cast<Py_ssize_t>(i);
        const Triple pos{col[0][row], col[1][row], col[2][row]};
        if (outside(pos, start, end)) continue;
        Ref block = find_finest_block(forest, pos);
        if (!block) return false;
        if (block.get() == Py_None) continue;
        std::int8_t lvl = 0;
        if (!block_lvl(block.get(), lvl)) return false;
        fill_row(slots[i], col, row, lvl);
        if (!add_ancestor_copies(block.get(), slots[i], extra)) return false;
    }
    return true;
}

// The same through the batch protocol, BatchForest::kChunk rows at a time:
// the finest block of every row, then the blocks of levels 0, 1, ... that
// hold it, down to the level where that finest block is met again. Those
// above it are its ancestors.
class BatchRows {
public:
    BatchRows(const BatchForest& forest, const Columns& col) : forest_(forest), col_(col) {}

    bool place(const Triple& start, const Triple& end, std::span<nodeIBM> slots,
               std::vector<nodeIBM>& extra) {
        for (std::size_t first = 0; first < slots.size(); first += BatchForest::kChunk) {
            rows_.clear();
            const std::size_t last = std::min(slots.size(), first + BatchForest::kChunk);
            for (std::size_t i = first; i < last; ++i) {
                const auto row = static_cast<Py_ssize_t>(i);
                if (!outside({col_[0][row], col_[1][row], col_[2][row]}, start, end))
                    rows_.push_back(i);
            }
            if (!find_finest() || !find_ancestors()) return false;
            for (std::size_t k = 0; k < rows_.size(); ++k) {
                if (finest_[k] < 0) continue;
                nodeIBM& r = slots[rows_[k]];
                fill_row(r, col_, static_cast<Py_ssize_t>(rows_[k]), level_[k]);
                for (int lvl = level_[k] - 1; lvl >= 0; --lvl) {
                    const std::int64_t b = ancestors_[lvl][k];
                    if (!forest_.runs(static_cast<std::size_t>(b))) break;
                    add_copy(extra, r, static_cast<std::int8_t>(lvl));
                }
            }
        }
        return true;
    }

private:
    void position(std::size_t k, float* pos) const {
        const auto row = static_cast<Py_ssize_t>(rows_[k]);
        for (std::size_t a = 0; a < 3; ++a) pos[a] = static_cast<float>(col_[a][row]);
    }

    bool find_finest() {
        finest_.assign(rows_.size(), -1);
        return forest_.locate(
            rows_.size(), false, [&](std::size_t k, float* pos, std::int8_t&) { position(k, pos); },
            [&](std::size_t k, std::int64_t b) { return finest_[k] = b, true; });
    }

    // level_[k] and ancestors_[0 .. level_[k]-1][k] of every row with a block.
    bool find_ancestors() {
        level_.assign(rows_.size(), 0);
        std::vector<std::size_t> open;  // rows whose finest block is not met yet
        for (std::size_t k = 0; k < rows_.size(); ++k)
            if (finest_[k] >= 0) open.push_back(k);
        for (int lvl = 0; !open.empty(); ++lvl) {
            if (lvl > kDeepestLevel) return raise_lost(open[0], lvl);
            if (ancestors_.size() <= static_cast<std::size_t>(lvl)) ancestors_.emplace_back();
            std::vector<std::int64_t>& at_level = ancestors_[lvl];
            at_level.resize(rows_.size());
            std::vector<std::size_t> still_open;
            std::size_t lost = rows_.size();
            const bool located = forest_.locate(
                open.size(), true,
                [&](std::size_t j, float* pos, std::int8_t& l) {
                    position(open[j], pos);
                    l = static_cast<std::int8_t>(lvl);
                },
                [&](std::size_t j, std::int64_t b) {
                    const std::size_t k = open[j];
                    if (b == finest_[k]) {
                        level_[k] = static_cast<std::int8_t>(lvl);
                    } else if (b < 0) {
                        lost = std::min(lost, k);
                    } else {
                        at_level[k] = b;
                        still_open.push_back(k);
                    }
                    return true;
                });
            if (!located) return false;
            if (lost < rows_.size()) return raise_lost(lost, lvl);
            open.swap(still_open);
        }
        return true;
    }

    // The handle's finest block has no chain of coarser blocks above it.
    bool raise_lost(std::size_t k, int lvl) const {
        PyErr_Format(PyExc_ValueError,
                     "forest.find_blocks found block %lld for row %zu, but no block of level %d "
                     "holds that point",
                     static_cast<long long>(finest_[k]), rows_[k], lvl);
        return false;
    }

    static constexpr int kDeepestLevel = 30;

    const BatchForest& forest_;
    const Columns& col_;
    std::vector<std::size_t> rows_;  // the chunk's rows inside the box
    std::vector<std::int64_t> finest_;
    std::vector<std::int8_t> level_;
    std::vector<std::vector<std::int64_t>> ancestors_;  // [lvl][k]
};

// The records handed to the constructor: one slot per row, then the ancestor
// copies. Every held view is released when this returns.
Ref row_records(PyObject* df, PyObject* forest, const Triple& start, const Triple& end) {
    const Py_ssize_t n_rows = PyObject_Length(df);
    if (n_rows < 0) return {};
    Ref nodes = new_node_array(n_rows);
    NodeRecords slots;
    if (!nodes || !slots.acquire(nodes.get(), true)) return {};
    for (nodeIBM& r : slots.records()) {
        std::memset(&r, 0, sizeof r);
        r.lvl = -1;  // an empty slot until a block takes the row
    }
    Columns col;
    for (std::size_t c = 0; c < kRequired.size(); ++c)
        if (!col[c].acquire(df, kRequired[c], n_rows)) return {};

    std::vector<nodeIBM> extra;
    BatchForest batch;
    const int offered = batch.acquire(forest);
    if (offered < 0 ||
        !(offered == 1 ? BatchRows(batch, col).place(start, end, slots.records(), extra)
                       : place_by_calls(forest, col, start, end, slots.records(), extra)))
        return {};
    if (extra.empty()) return nodes;

    Ref all = new_node_array(n_rows + std::ssize(extra));
    NodeRecords joined;
    if (!all || !joined.acquire(all.get(), true)) return {};
    const std::span<nodeIBM> dst = joined.records();
    std::copy(slots.records().begin(), slots.records().end(), dst.begin());
    std::copy(extra.begin(), extra.end(), dst.begin() + n_rows);
    return all;
}

PyObject* build_from_df(PyObject* const* args) {
    PyObject* cls = args[0];
    PyObject* df = args[1];
    PyObject* forest = args[2];
    Triple start{}, end{};
    if (!to_triple(args[3], start) || !to_triple(args[4], end) || !check_required_columns(df))
        return nullptr;
    Ref nodes = row_records(df, forest, start, end);
    return nodes ? call(cls, nodes.get(), forest).release() : nullptr;
}

constexpr Param kParams[] = {
    {"cls", nullptr},
    {"df", "pd.DataFrame"},
    {"forest", "PyForest"},
    {"ibm_limit_start", "tuple[float, float, float]"},
    {"ibm_limit_end", "tuple[float, float, float]"},
};

}  // namespace

const FunctionDef kBuildFromDfDef{"build_from_df", "BodyIBMNodes.build_from_df", kParams, nullptr,
                                  build_from_df};

}  // namespace bodynodes
