// The extern "C" entries of the lattice blocks handler.
// Frozen: the diagnostic texts of this file, byte for byte, and the address 1 for a
// handler that could not be made, relied on by the solver's lattice code and logs.
#include <cstdint>

#include "lattice/blocks_handler.hpp"
#include "native.h"

namespace {

// Null, and the failure value 1 of create, are no handlers: the entries then
// answer 1 or null without touching memory.
bool is_handler(const LatticeBlocksHandler* h) {
    return h != nullptr && reinterpret_cast<std::uintptr_t>(h) % alignof(LatticeBlocksHandler) == 0;
}

std::uint8_t report(orvex::Result<void> r, const char* entry) {
    if (r) return 0;
    orvex::Diagnostic()
        .text("error: Error on ")
        .text(entry)
        .text(" (")
        .error(r.error())
        .text(")\n\n");
    return 1;
}

}  // namespace

ORVEX_API LatticeBlocksHandler* lattice_blocks_handler__create(std::uint64_t n_blocks,
                                                               std::uint64_t n_nodes,
                                                               std::uint8_t n_bc_orders) {
    auto h = orvex::create_blocks_handler(n_blocks, n_nodes, n_bc_orders);
    if (h) return *h;
    report(std::unexpected(h.error()), "lattice_blocks_handler__create");
    return reinterpret_cast<LatticeBlocksHandler*>(std::uintptr_t{1});
}

ORVEX_API std::uint8_t lattice_blocks_handler__set_nodes_not_used(LatticeBlocksHandler* h,
                                                                  std::uint64_t block_idx,
                                                                  const std::uint64_t* nodes,
                                                                  std::uint64_t n_nodes) {
    if (!is_handler(h)) return 1;
    return report(orvex::set_nodes_not_used(*h, block_idx, nodes, n_nodes),
                  "lattice_blocks_handler__set_nodes_not_used");
}

ORVEX_API std::uint8_t lattice_blocks_handler__set_nodes_bc(
    LatticeBlocksHandler* h, std::uint64_t block_idx, const std::uint64_t* nodes,
    std::uint64_t n_nodes, std::uint8_t a, std::uint8_t order, std::uint8_t b, std::uint8_t c,
    std::uint8_t d, std::uint8_t e) {
    if (!is_handler(h)) return 1;
    return report(
        orvex::set_nodes_bc(*h, block_idx, nodes, n_nodes, order, orvex::pack_bc(a, b, c, d, e)),
        "lattice_blocks_handler__set_nodes_bc");
}

ORVEX_API std::uint8_t* lattice_blocks_handler__nodes_used(LatticeBlocksHandler* h,
                                                           std::uint64_t block_idx) {
    return is_handler(h) ? orvex::nodes_used(*h, block_idx) : nullptr;
}

ORVEX_API std::uint16_t* lattice_blocks_handler__nodes_bc(LatticeBlocksHandler* h,
                                                          std::uint64_t block_idx,
                                                          std::uint8_t order) {
    return is_handler(h) ? orvex::nodes_bc(*h, block_idx, order) : nullptr;
}

ORVEX_API void lattice_blocks_handler__destroy(LatticeBlocksHandler* h) {
    if (is_handler(h)) orvex::destroy_blocks_handler(h);
}
