// The operations of the outside forest and block handles that the module
// makes. `forest` and `block` are borrowed handles; results are new
// references, or null / false / -1 with the handle's exception pending.
#pragma once

#include <Python.h>

#include <cstdint>

#include "convert.hpp"
#include "ref.hpp"

namespace bodynodes {

// forest.find_block((x, y, z), lvl): the block of level `lvl` holding the
// point, or None.
Ref find_block_at_level(PyObject* forest, const float (&pos)[3], int lvl);

// forest.find_block((x, y, z)): the finest block holding the point, or None.
Ref find_finest_block(PyObject* forest, const Triple& pos);

// forest.forest_addr() as an unsigned size value.
bool forest_address(PyObject* forest, std::uint64_t& out);

// forest.n_blocks
Ref forest_n_blocks(PyObject* forest);

// bool(block.is_runned): 1, 0, or -1 on error.
int block_is_runned(PyObject* block);

// block.mem_idx, block.idx and block.lvl as C integers (OverflowError when
// out of range).
bool block_mem_idx(PyObject* block, std::int64_t& out);
bool block_idx(PyObject* block, std::int32_t& out);
bool block_lvl(PyObject* block, std::int8_t& out);

// block.parent: a block handle or None.
Ref block_parent(PyObject* block);

}  // namespace bodynodes
