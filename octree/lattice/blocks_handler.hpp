// Per-block lattice node flags and boundary-condition descriptors. Blocks are
// identified by index only; every array keeps length n_nodes from creation to
// destruction, so addresses handed out stay valid until the handler is destroyed.
#pragma once

#include <cstdint>

#include "base/diagnostics.hpp"
#include "base/records.hpp"

namespace orvex {

struct BlockNodes {
    HeapArray<std::uint8_t> used;               // bit 0 set = node used; starts as 1
    HeapArray<std::uint16_t> bc[kMaxBCOrders];  // length n_nodes below n_bc_orders, else empty
    std::uint8_t n_bc_orders;
};

// Descriptor bits: a (4) | b (3) << 4 | c (3) << 7 | d (3) << 10 | e (3) << 13.
// Values wider than their fields are cut to them.
std::uint16_t pack_bc(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                      std::uint8_t e);

}  // namespace orvex

struct LatticeBlocksHandler {
    std::uint64_t n_blocks;
    std::uint64_t n_nodes;
    orvex::HeapArray<orvex::BlockNodes> blocks;
    std::uint8_t n_bc_orders;
};

namespace orvex {

// A handler whose n_blocks blocks each have n_nodes used flags (1) and
// n_bc_orders descriptor layers (0). With n_blocks 0 any order count is kept.
// TooManyBCOrder above 10 orders, OutOfMemory; nothing stays allocated on failure.
Result<LatticeBlocksHandler*> create_blocks_handler(std::uint64_t n_blocks, std::uint64_t n_nodes,
                                                    std::uint8_t n_bc_orders);

// Clears bit 0 of used[i] for every given node of the block. InvalidBlockIdx,
// or InvalidNodeIdx when some index is >= n_nodes; a failure changes nothing.
Result<void> set_nodes_not_used(LatticeBlocksHandler& h, std::uint64_t block_idx,
                                const std::uint64_t* nodes, std::uint64_t n_nodes);

// Sets bc[order][i] to `descriptor` for every given node of the block.
// InvalidBlockIdx, InvalidBCOrder (order >= the block's order count) or
// InvalidNodeIdx; a failure changes nothing.
Result<void> set_nodes_bc(LatticeBlocksHandler& h, std::uint64_t block_idx,
                          const std::uint64_t* nodes, std::uint64_t n_nodes, std::uint8_t order,
                          std::uint16_t descriptor);

// First element of the block's used array / bc[order] array, or null for a
// block index out of range, an order above 9, or an empty array.
std::uint8_t* nodes_used(LatticeBlocksHandler& h, std::uint64_t block_idx);
std::uint16_t* nodes_bc(LatticeBlocksHandler& h, std::uint64_t block_idx, std::uint8_t order);

// Releases every array and the handler.
void destroy_blocks_handler(LatticeBlocksHandler* h);

}  // namespace orvex
