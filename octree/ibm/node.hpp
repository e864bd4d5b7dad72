// The 128-byte immersed-boundary node record shared with the Python layer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace orvex {

// Frozen: the 128-byte record and its field order, relied on by the solver and the Python views.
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

// The record's fields in their order: the one description from which the
// Python views are built. Each offset is checked below to be where natural
// alignment puts a field of that type after the one before, so the views,
// built with natural alignment from names and types alone, match the struct.
enum class NodeFieldType : std::uint8_t { u64, f32, i32, i8 };

constexpr std::size_t size_of(NodeFieldType t) {
    switch (t) {
        case NodeFieldType::u64: return 8;
        case NodeFieldType::f32: return 4;
        case NodeFieldType::i32: return 4;
        case NodeFieldType::i8: return 1;
    }
    return 0;
}

struct NodeField {
    const char* name;
    NodeFieldType type;
    bool triple;  // a 3-vector: one (3,) field, or three flat fields _x, _y, _z
    std::size_t offset;
};

#define ORVEX_NODE_FIELD(name, type, triple) \
    {#name, NodeFieldType::type, triple, offsetof(nodeIBM, name)}
inline constexpr std::array<NodeField, 17> kNodeFields{{
    ORVEX_NODE_FIELD(global_idx, u64, false),
    ORVEX_NODE_FIELD(pos, f32, true),
    ORVEX_NODE_FIELD(normal, f32, true),
    ORVEX_NODE_FIELD(area, f32, false),
    ORVEX_NODE_FIELD(rho_interp, f32, false),
    ORVEX_NODE_FIELD(u_friction, f32, false),
    ORVEX_NODE_FIELD(pres_grad, f32, false),
    ORVEX_NODE_FIELD(tdma_n_div, i32, false),
    ORVEX_NODE_FIELD(tdma_y_plus, f32, false),
    ORVEX_NODE_FIELD(visc_spread, f32, false),
    ORVEX_NODE_FIELD(dirac_sum, f32, false),
    ORVEX_NODE_FIELD(u_interp, f32, true),
    ORVEX_NODE_FIELD(force, f32, true),
    ORVEX_NODE_FIELD(delta_force, f32, true),
    ORVEX_NODE_FIELD(u_target, f32, true),
    ORVEX_NODE_FIELD(u_interp_ref, f32, true),
    ORVEX_NODE_FIELD(lvl, i8, false),
}};
#undef ORVEX_NODE_FIELD

// Every field where natural alignment puts it, and the record as large as
// natural alignment (8, from global_idx) makes it.
constexpr bool fields_follow_natural_alignment() {
    std::size_t end = 0;
    for (const NodeField& f : kNodeFields) {
        const std::size_t align = size_of(f.type);
        if (f.offset != (end + align - 1) / align * align) return false;
        end = f.offset + size_of(f.type) * (f.triple ? 3 : 1);
    }
    return sizeof(nodeIBM) == (end + 7) / 8 * 8;
}

static_assert(std::is_standard_layout_v<nodeIBM> && std::is_trivial_v<nodeIBM>);
static_assert(sizeof(nodeIBM) == 128 && alignof(nodeIBM) == 8);
static_assert(fields_follow_natural_alignment());

}  // namespace orvex
