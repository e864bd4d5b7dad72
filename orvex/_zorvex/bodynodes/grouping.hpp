// Records gathered into groups in one pass, for the per-block and per-level
// relations.
#pragma once

#include <Python.h>

#include <cstddef>
#include <limits>
#include <span>
#include <vector>

#include "records.hpp"
#include "ref.hpp"

namespace bodynodes {

inline constexpr std::size_t kNoGroup = std::numeric_limits<std::size_t>::max();

// {keys[g]: the records i with group_of[i] == g, in record order} for every
// group g, in group order. The values are slices of one new array that holds
// the groups one after the other, so they share no memory with `records`.
// group_of has one entry per record (kNoGroup: in no group), each below
// keys.size(); it is used up: the entries of grouped records are overwritten.
Ref grouped_dict(std::span<const nodeIBM> records, std::span<std::size_t> group_of,
                 std::span<const Ref> keys);

}  // namespace bodynodes
