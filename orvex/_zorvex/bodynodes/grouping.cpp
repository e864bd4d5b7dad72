#include "grouping.hpp"

#include "base/threads.hpp"

namespace bodynodes {

Ref grouped_dict(std::span<const nodeIBM> records, std::span<std::size_t> group_of,
                 std::span<const Ref> keys) {
    // Counting sort: where each group starts, then every record to its place.
    std::vector<std::size_t> start(keys.size() + 1, 0);
    for (const std::size_t g : group_of)
        if (g != kNoGroup) ++start[g + 1];
    for (std::size_t g = 0; g < keys.size(); ++g) start[g + 1] += start[g];

    Ref dict = Ref::steal(PyDict_New());
    Ref all = dict ? new_node_array(static_cast<Py_ssize_t>(start.back())) : Ref{};
    if (!all) return {};
    {
        NodeRecords out;
        if (!out.acquire(all.get(), true)) return {};
        // Each record's place first, then the copies on every thread.
        std::vector<std::size_t> next(start.begin(), start.end() - 1);
        for (std::size_t& g : group_of)
            if (g != kNoGroup) g = next[g]++;
        const std::span<nodeIBM> dst = out.records();
        orvex::for_each_in_batches(records.size(), kRecordsPerBatch, [&](std::size_t i) {
            if (group_of[i] != kNoGroup) copy_record(dst[group_of[i]], records[i]);
        });
    }
    for (std::size_t g = 0; g < keys.size(); ++g) {
        Ref slice = Ref::steal(PySequence_GetSlice(all.get(), static_cast<Py_ssize_t>(start[g]),
                                                   static_cast<Py_ssize_t>(start[g + 1])));
        if (!slice || PyDict_SetItem(dict.get(), keys[g].get(), slice.get()) < 0) return {};
    }
    return dict;
}

}  // namespace bodynodes
