// Blocks reached by the kernel supports of immersed-boundary nodes.
#pragma once

#include <cstdint>

#include "base/diagnostics.hpp"
#include "base/records.hpp"
#include "ibm/node.hpp"

namespace orvex {

// Kernel support of a node: the cube of half-width delta_dirac_size * 0.5^lvl
// around pos + normal * normal_factor.
struct KernelSupport {
    float delta_dirac_size;
    float normal_factor;
};

// Sets affected[b.idx] = 1 for every block b of level n.lvl whose half-open
// box meets the closed support cube of some node n; never clears an entry.
// Marks only after every node has been read, so on failure (OutOfMemory)
// nothing is marked. affected has one byte per forest block; every lvl is
// 0..30; delta_dirac_size and normal_factor are finite, delta_dirac_size >= 0.
// Nodes whose cube holds a NaN coordinate mark nothing.
Result<void> set_blocks_as_affected_by_ibm_geometry_nodes(const nodeIBM* nodes,
                                                          std::uint64_t n_nodes,
                                                          const Forest<3>& forest,
                                                          std::uint8_t* affected,
                                                          KernelSupport support);

}  // namespace orvex
