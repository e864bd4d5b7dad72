#include "grouping.hpp"

#include <cstring>

#include "base/heap_array.hpp"
#include "numpy_api.hpp"

namespace bodynodes {
namespace {

// all[from:to], made as numpy's slicing makes it (a view whose base is
// `all`) without parsing an index.
Ref slice_of(PyObject* all, Py_ssize_t from, Py_ssize_t to) {
    auto* array = reinterpret_cast<PyArrayObject*>(all);
    PyArray_Descr* descr = PyArray_DESCR(array);
    npy_intp count = to - from;
    npy_intp stride = PyArray_ITEMSIZE(array);
    Py_INCREF(descr);  // stolen
    Ref view = Ref::steal(PyArray_NewFromDescr(
        &PyArray_Type, descr, 1, &count, &stride, PyArray_BYTES(array) + from * stride,
        PyArray_FLAGS(array) & NPY_ARRAY_WRITEABLE, nullptr));
    if (!view) return {};
    Py_INCREF(all);  // stolen
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(view.get()), all) < 0) return {};
    return view;
}

}  // namespace

Ref grouped_dict(std::span<const nodeIBM> records, Runs& runs, std::span<const Ref> keys) {
    // Counting sort over the runs: where each group starts, then where each
    // run goes (in place of its group), a group's runs in record order.
    std::vector<std::size_t> start(keys.size() + 1, 0);
    for (const Run& r : runs.list)
        if (r.group != kNoGroup) start[r.group + 1] += r.count;
    for (std::size_t g = 0; g < keys.size(); ++g) start[g + 1] += start[g];
    {
        std::vector<std::size_t> next(start.begin(), start.end() - 1);
        for (Run& r : runs.list) {
            if (r.group == kNoGroup) continue;
            const std::size_t to = next[r.group];
            next[r.group] += r.count;
            r.group = to;
        }
    }

    Ref dict = Ref::steal(PyDict_New());
    Ref all = dict ? new_node_array(static_cast<Py_ssize_t>(start.back())) : Ref{};
    if (!all) return {};
    {
        NodeRecords out;
        if (!out.acquire(all.get(), true)) return {};
        const std::span<nodeIBM> dst = out.records();
        // A fresh array's pages are mapped a slice per thread first: threads
        // copying into pages nobody touched yet would queue for their zeroing.
        orvex::populate(dst.data(), dst.size_bytes());
        // Whole runs at once, padding included, as copy_record does.
        orvex::for_each_batch(runs.of_batch.size() - 1, [&](std::size_t b) {
            std::size_t from = b * kRecordsPerBatch;
            for (std::size_t k = runs.of_batch[b]; k < runs.of_batch[b + 1]; ++k) {
                const Run& r = runs.list[k];
                if (r.group != kNoGroup)
                    std::memcpy(&dst[r.group], &records[from], r.count * sizeof(nodeIBM));
                from += r.count;
            }
        });
    }
    for (std::size_t g = 0; g < keys.size(); ++g) {
        Ref slice = slice_of(all.get(), static_cast<Py_ssize_t>(start[g]),
                             static_cast<Py_ssize_t>(start[g + 1]));
        if (!slice || PyDict_SetItem(dict.get(), keys[g].get(), slice.get()) < 0) return {};
    }
    return dict;
}

}  // namespace bodynodes
