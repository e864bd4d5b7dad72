/*
 * Builds and edits a table of blocks, each owning a byte array of node flags and a fixed set of
 * descriptor layers. Creation reserves the block table, then fills it block by block, and a
 * failure part way is unwound through the same destroy function that ends a normal lifetime. That
 * works because the table's length counts just the blocks ready for release. The setters validate
 * their whole input before the first write.
 */
#include "lattice/blocks_handler.hpp"

#include "base/heap_array.hpp"

namespace orvex {

std::uint16_t pack_bc(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                      std::uint8_t e) {
    // Each mask stops a wide value from spilling into the next field: b = 9 is stored as 1. For a
    // = 3, b = 2, c = 1, d = 0, e = 5 the sum is 3 + 32 + 128 + 0 + 40960 = 41123.
    return static_cast<std::uint16_t>((a & 0xfu) | (b & 0x7u) << 4 | (c & 0x7u) << 7 |
                                      (d & 0x7u) << 10 | (e & 0x7u) << 13);
}

namespace {

template <class T>
Result<void> filled(HeapArray<T>& a, std::uint64_t n, T value) {
    if (auto r = heap_reserve_exact(a, n); !r) return r;
    for (std::uint64_t i = 0; i < n; ++i) a.data[i] = value;
    a.len = n;
    return {};
}

// Walks all kMaxBCOrders layers, not just the filled ones, so fill_blocks must have set every
// layer to empty first.
void release_block(BlockNodes& b) {
    heap_release(b.used);
    for (auto& layer : b.bc) heap_release(layer);
}

Result<void> fill_blocks(LatticeBlocksHandler& h, std::uint64_t n_blocks) {
    // Also bounds the index into bc below. The caller skips this function for zero blocks, which
    // is why any order count passes there.
    if (h.n_bc_orders > kMaxBCOrders) return std::unexpected(Error::TooManyBCOrder);
    for (std::uint64_t i = 0; i < n_blocks; ++i) {
        BlockNodes& b = h.blocks.data[i];
        b = BlockNodes{};
        b.n_bc_orders = h.n_bc_orders;
        for (auto& layer : b.bc) layer = empty_heap_array<std::uint16_t>();
        // Counted at once, so that a failure below releases this block too.
        h.blocks.len = i + 1;
        if (auto r = filled<std::uint8_t>(b.used, h.n_nodes, 1); !r) return r;
        for (std::uint8_t o = 0; o < h.n_bc_orders; ++o) {
            if (auto r = filled<std::uint16_t>(b.bc[o], h.n_nodes, 0); !r) return r;
        }
    }
    return {};
}

// A separate pass ahead of the writes, so one bad index late in the list leaves the block
// unchanged. A null list is accepted when n is 0.
Result<void> check_nodes(const LatticeBlocksHandler& h, const std::uint64_t* nodes,
                         std::uint64_t n) {
    if (n > 0 && nodes == nullptr) return std::unexpected(Error::InvalidNodeIdx);
    for (std::uint64_t i = 0; i < n; ++i) {
        if (nodes[i] >= h.n_nodes) return std::unexpected(Error::InvalidNodeIdx);
    }
    return {};
}

}  // namespace

Result<LatticeBlocksHandler*> create_blocks_handler(std::uint64_t n_blocks, std::uint64_t n_nodes,
                                                    std::uint8_t n_bc_orders) {
    auto* h = static_cast<LatticeBlocksHandler*>(c_heap::allocate(sizeof(LatticeBlocksHandler)));
    if (h == nullptr) return std::unexpected(Error::OutOfMemory);
    *h = LatticeBlocksHandler{n_blocks, n_nodes, empty_heap_array<BlockNodes>(), n_bc_orders};
    Result<void> r = heap_reserve_exact(h->blocks, n_blocks);
    if (r && n_blocks > 0) r = fill_blocks(*h, n_blocks);
    if (!r) {
        destroy_blocks_handler(h);
        return std::unexpected(r.error());
    }
    return h;
}

Result<void> set_nodes_not_used(LatticeBlocksHandler& h, std::uint64_t block_idx,
                                const std::uint64_t* nodes, std::uint64_t n_nodes) {
    if (block_idx >= h.n_blocks) return std::unexpected(Error::InvalidBlockIdx);
    if (auto r = check_nodes(h, nodes, n_nodes); !r) return r;
    std::uint8_t* used = h.blocks.data[block_idx].used.data;
    // Only bit 0 is cleared, so repeated indices are harmless.
    for (std::uint64_t i = 0; i < n_nodes; ++i) used[nodes[i]] &= static_cast<std::uint8_t>(~1u);
    return {};
}

Result<void> set_nodes_bc(LatticeBlocksHandler& h, std::uint64_t block_idx,
                          const std::uint64_t* nodes, std::uint64_t n_nodes, std::uint8_t order,
                          std::uint16_t descriptor) {
    if (block_idx >= h.n_blocks) return std::unexpected(Error::InvalidBlockIdx);
    BlockNodes& b = h.blocks.data[block_idx];
    // Tested before the nodes, so a bad order is the error reported when both are wrong.
    if (order >= b.n_bc_orders) return std::unexpected(Error::InvalidBCOrder);
    if (auto r = check_nodes(h, nodes, n_nodes); !r) return r;
    for (std::uint64_t i = 0; i < n_nodes; ++i) b.bc[order].data[nodes[i]] = descriptor;
    return {};
}

std::uint8_t* nodes_used(LatticeBlocksHandler& h, std::uint64_t block_idx) {
    if (block_idx >= h.blocks.len) return nullptr;
    return h.blocks.data[block_idx].used.data;
}

std::uint16_t* nodes_bc(LatticeBlocksHandler& h, std::uint64_t block_idx, std::uint8_t order) {
    if (block_idx >= h.blocks.len || order >= kMaxBCOrders) return nullptr;
    return h.blocks.data[block_idx].bc[order].data;
}

void destroy_blocks_handler(LatticeBlocksHandler* h) {
    // The blocks' arrays go first, since their addresses are stored in the table released next.
    for (std::uint64_t i = 0; i < h->blocks.len; ++i) release_block(h->blocks.data[i]);
    heap_release(h->blocks);
    c_heap::release(h);
}

}  // namespace orvex
