// Frozen: the diagnostic texts of this file, byte for byte, relied on by the solver's logs.
#include "forest/neighbours.hpp"

namespace orvex {

// Each step follows one face link and recurses on the remaining axes, so a corner direction tries
// at most 3! = 6 routes. The order matters because a link on one route can be null while another
// route gets through.
template <int D>
Result<Block<D>*> same_level_neighbour(const Block<D>& b, const Direction<D>& d) {
    int axes[D];
    int n_axes = 0;
    for (int k = 0; k < D; ++k) {
        if (d[k] < -1 || d[k] > 1) return std::unexpected(Error::InvalidNeighbour);
        if (d[k] != 0) axes[n_axes++] = k;
    }
    if (n_axes == 0) return std::unexpected(Error::InvalidNeighbour);
    for (int i = 0; i < n_axes; ++i) {
        const int a = axes[i];
        // Links come in pairs per axis, lower side first: +y gives slot 2 * 1 + 1 = 3.
        Block<D>* across = b.neighbours[2 * a + (d[a] > 0 ? 1 : 0)];
        if (n_axes == 1) return across;
        if (across == nullptr) continue;
        Direction<D> rest = d;
        rest[a] = 0;
        auto r = same_level_neighbour<D>(*across, rest);
        // An error or a block ends the search; null only rules out routes starting along this
        // axis.
        if (!r || *r != nullptr) return r;
    }
    return nullptr;
}

template <int D>
Result<Neighbour<D>> neighbour_same_or_coarser(const Block<D>& b, const Direction<D>& d) {
    auto same = same_level_neighbour<D>(b, d);
    if (!same) return std::unexpected(same.error());
    if (*same != nullptr || b.parent == nullptr) return Neighbour<D>{*same, false};
    const auto corner = quadrant_of<D>(child_number_in_parent<D>(b));
    Direction<D> up{};
    bool inside_parent = true;
    for (int k = 0; k < D; ++k) {
        const int q = corner[k] + d[k];  // -1 .. 2
        // q counts child widths from the parent's lower corner, and up is the matching step
        // between parents. For corner (1, 0) and d (1, 1), q is (2, 1) and up is (1, 0), a face of
        // the parent. Negative q needs its own case because -1 / 2 truncates to 0.
        up[k] = static_cast<std::int8_t>(q < 0 ? -1 : q / 2);
        inside_parent = inside_parent && up[k] == 0;
    }
    // The region lies in the parent itself. Here up is all zero, which same_level_neighbour would
    // reject as InvalidNeighbour.
    if (inside_parent) return Neighbour<D>{nullptr, false};
    auto coarser = same_level_neighbour<D>(*b.parent, up);
    if (!coarser) return std::unexpected(coarser.error());
    // The flag is true even when the block is null, so test the block first.
    return Neighbour<D>{*coarser, true};
}

template <int D>
std::uint8_t child_number_in_parent(const Block<D>& b) {
    if (b.parent == nullptr) return 0;
    for (int c = 0; c < DimTraits<D>::n_children; ++c) {
        // Compares addresses, so b must be the stored block, not a copy.
        if (b.parent->children[c] == &b) return static_cast<std::uint8_t>(c);
    }
    Diagnostic().text("error: Couldn't find myself in parent. Why?\n");
    return 0;
}

template <int D>
Block<D>* child_by_number(const Block<D>& b, std::uint64_t number) {
    if (number >= DimTraits<D>::n_children) {
        Diagnostic()
            .text("error: Error on child quadr idx ")
            .error(Error::QuadrNotExists)
            .text(". This should never happen.\n\n");
        return nullptr;
    }
    return b.children[number];  // all null for a leaf
}

template <int D>
Block<D>* child_by_quadrant(const Block<D>& b, const std::uint8_t* quadrant) {
    if (b.is_leaf()) return nullptr;
    std::uint32_t number = 0;
    for (int k = 0; k < D; ++k) {
        if (quadrant[k] > 1) {
            Diagnostic()
                .text("error: Error on child quadr ")
                .error(Error::QuadrNotExists)
                .text(". This should never happen.\n\n");
            return nullptr;
        }
        // Quadrant (1, 0, 1) gives 1 + 4 = 5, the inverse of quadrant_of.
        number |= std::uint32_t{quadrant[k]} << k;
    }
    return b.children[number];
}

template <int D>
bool has_leaf_child(const Block<D>& b) {
    if (b.is_leaf()) return true;
    for (int c = 0; c < DimTraits<D>::n_children; ++c) {
        const Block<D>* child = b.children[c];
        if (child == nullptr) {
            Diagnostic().text("error: why the fuck am i here man\n\n");
            return true;
        }
        // Stops at the first leaf, so a missing child in a later slot goes unreported.
        if (child->is_leaf()) return true;
    }
    return false;
}

// The template bodies are visible only here, so other translation units link against these
// instantiations.
template Result<Block<2>*> same_level_neighbour<2>(const Block<2>&, const Direction<2>&);
template Result<Block<3>*> same_level_neighbour<3>(const Block<3>&, const Direction<3>&);
template Result<Neighbour<2>> neighbour_same_or_coarser<2>(const Block<2>&, const Direction<2>&);
template Result<Neighbour<3>> neighbour_same_or_coarser<3>(const Block<3>&, const Direction<3>&);
template std::uint8_t child_number_in_parent<2>(const Block<2>&);
template std::uint8_t child_number_in_parent<3>(const Block<3>&);
template Block<2>* child_by_number<2>(const Block<2>&, std::uint64_t);
template Block<3>* child_by_number<3>(const Block<3>&, std::uint64_t);
template Block<2>* child_by_quadrant<2>(const Block<2>&, const std::uint8_t*);
template Block<3>* child_by_quadrant<3>(const Block<3>&, const std::uint8_t*);
template bool has_leaf_child<2>(const Block<2>&);
template bool has_leaf_child<3>(const Block<3>&);

}  // namespace orvex
