// The 128-byte immersed-boundary node record shared with the Python layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace orvex {

struct nodeIBM {
    std::uint64_t global_idx;
    float pos[3];
    float normal[3];
    float area;
    float rho_interp;
    float u_friction;
    float pres_grad;
    std::int32_t tdma_n_div;
    float tdma_y_plus;
    float visc_spread;
    float dirac_sum;
    float u_interp[3];
    float force[3];
    float delta_force[3];
    float u_target[3];
    float u_interp_ref[3];
    std::int8_t lvl;
};

static_assert(std::is_standard_layout_v<nodeIBM> && std::is_trivial_v<nodeIBM>);
static_assert(sizeof(nodeIBM) == 128 && alignof(nodeIBM) == 8);
static_assert(offsetof(nodeIBM, global_idx) == 0);
static_assert(offsetof(nodeIBM, pos) == 8);
static_assert(offsetof(nodeIBM, normal) == 20);
static_assert(offsetof(nodeIBM, area) == 32);
static_assert(offsetof(nodeIBM, rho_interp) == 36);
static_assert(offsetof(nodeIBM, u_friction) == 40);
static_assert(offsetof(nodeIBM, pres_grad) == 44);
static_assert(offsetof(nodeIBM, tdma_n_div) == 48);
static_assert(offsetof(nodeIBM, tdma_y_plus) == 52);
static_assert(offsetof(nodeIBM, visc_spread) == 56);
static_assert(offsetof(nodeIBM, dirac_sum) == 60);
static_assert(offsetof(nodeIBM, u_interp) == 64);
static_assert(offsetof(nodeIBM, force) == 76);
static_assert(offsetof(nodeIBM, delta_force) == 88);
static_assert(offsetof(nodeIBM, u_target) == 100);
static_assert(offsetof(nodeIBM, u_interp_ref) == 112);
static_assert(offsetof(nodeIBM, lvl) == 124);

}  // namespace orvex
