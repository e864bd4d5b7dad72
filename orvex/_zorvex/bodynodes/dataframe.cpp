#include "dataframe.hpp"

#include <array>
#include <cstring>
#include <vector>

#include "buffer.hpp"
#include "convert.hpp"
#include "globals.hpp"
#include "handles.hpp"
#include "pyops.hpp"
#include "records.hpp"

namespace bodynodes {
namespace {

constexpr std::array kRequired{Name::x,  Name::y,  Name::z, Name::area,
                               Name::nx, Name::ny, Name::nz};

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
    Ref message = Ref::steal(PyUnicode_FromFormat("Dataframe have missing keys: %S missing",
                                                  missing.get()));
    if (message) PyErr_SetObject(builtin_key_error(), message.get());
    return false;
}

// Whether p lies beyond the box in some axis; the box's faces belong to it.
bool outside(const Triple& p, const Triple& start, const Triple& end) {
    for (std::size_t k = 0; k < 3; ++k)
        if (p[k] < start[k] || p[k] > end[k]) return true;
    return false;
}

// Appends a copy of `node` for every running ancestor of `block`, walking up
// until the first one that is missing or not running.
bool add_ancestor_copies(PyObject* block, const nodeIBM& node, std::vector<nodeIBM>& extra) {
    Ref b = block_parent(block);
    while (b && b.get() != Py_None) {
        const int runs = block_is_runned(b.get());
        if (runs < 0) return false;
        if (runs == 0) return true;
        nodeIBM copy = node;
        if (!block_lvl(b.get(), copy.lvl)) return false;
        extra.push_back(copy);
        b = block_parent(b.get());
    }
    return static_cast<bool>(b);
}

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
    std::array<Column, kRequired.size()> col;
    for (std::size_t c = 0; c < kRequired.size(); ++c)
        if (!col[c].acquire(df, kRequired[c], n_rows)) return {};

    std::vector<nodeIBM> extra;
    for (Py_ssize_t i = 0; i < n_rows; ++i) {
        const Triple pos{col[0][i], col[1][i], col[2][i]};
        if (outside(pos, start, end)) continue;
        Ref block = find_finest_block(forest, pos);
        if (!block) return {};
        if (block.get() == Py_None) continue;
        nodeIBM& r = slots.records()[static_cast<std::size_t>(i)];
        if (!block_lvl(block.get(), r.lvl)) return {};
        for (std::size_t k = 0; k < 3; ++k) {
            r.pos[k] = static_cast<float>(pos[k]);
            r.normal[k] = static_cast<float>(col[4 + k][i]);
        }
        r.area = static_cast<float>(col[3][i]);
        if (!add_ancestor_copies(block.get(), r, extra)) return {};
    }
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

const FunctionDef kBuildFromDfDef{"build_from_df", "BodyIBMNodes.build_from_df", kParams,
                                    nullptr, build_from_df};

}  // namespace bodynodes
