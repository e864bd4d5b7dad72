// Records gathered into groups, for the per-block and per-level relations:
// the records are cut into runs of one label on every thread, the caller
// numbers the groups from the runs, and the runs are copied to their groups'
// places on every thread.
#pragma once

#include <Python.h>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include "base/threads.hpp"
#include "records.hpp"
#include "ref.hpp"

namespace bodynodes {

inline constexpr std::size_t kNoGroup = std::numeric_limits<std::size_t>::max();

// `count` consecutive records of one group (or, until the caller numbers the
// groups, of one label); kNoGroup for records of no group.
struct Run {
    std::size_t group;
    std::size_t count;
};

// Every record in exactly one run, in record order. The runs of batch b,
// records b * kRecordsPerBatch up to the next batch, are
// list[of_batch[b] .. of_batch[b + 1]).
struct Runs {
    std::vector<Run> list;
    std::vector<std::size_t> of_batch;
};

// The maximal runs of consecutive records of one label within each batch of
// kRecordsPerBatch records. label_of(i) is the label of record i, for i < n
// (kNoGroup: in no group); it is called once per record, on several threads
// at once, and must not throw. Throws std::bad_alloc.
template <class LabelOf>
Runs label_runs(std::size_t n, const LabelOf& label_of) {
    const std::size_t n_batches = orvex::batches_of(n, kRecordsPerBatch);
    // Each batch lists its runs from its own first slot of room for one run
    // per record, of which only the pages written are ever mapped; the lists
    // close up after, in batch order.
    const std::unique_ptr<Run[]> slots(new Run[n]);
    Runs runs;
    runs.of_batch.assign(n_batches + 1, 0);
    orvex::for_each_batch(n_batches, [&](std::size_t b) {
        const std::size_t first = b * kRecordsPerBatch, end = std::min(n, first + kRecordsPerBatch);
        Run* const listed = slots.get() + first;
        Run* run = listed;
        *run = {label_of(first), 1};
        for (std::size_t i = first + 1; i < end; ++i) {
            const std::size_t label = label_of(i);
            if (label == run->group)
                ++run->count;
            else
                *++run = {label, 1};
        }
        runs.of_batch[b + 1] = static_cast<std::size_t>(run + 1 - listed);
    });
    for (std::size_t b = 0; b < n_batches; ++b) runs.of_batch[b + 1] += runs.of_batch[b];
    runs.list.resize(runs.of_batch[n_batches]);
    orvex::for_each_batch(n_batches, [&](std::size_t b) {
        std::copy(slots.get() + b * kRecordsPerBatch,
                  slots.get() + b * kRecordsPerBatch + (runs.of_batch[b + 1] - runs.of_batch[b]),
                  runs.list.begin() + static_cast<std::ptrdiff_t>(runs.of_batch[b]));
    });
    return runs;
}

// {keys[g]: the records of group g's runs, in record order} for every group
// g, in group order. `runs` are label_runs' runs of `records`, each of group
// kNoGroup or below keys.size(); they are used up: the groups of grouped
// runs are overwritten. The values are consecutive slices of one new array
// that holds the groups one after the other, so they share no memory with
// `records`. Throws std::bad_alloc.
Ref grouped_dict(std::span<const nodeIBM> records, Runs& runs, std::span<const Ref> keys);

}  // namespace bodynodes
