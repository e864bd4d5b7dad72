// Insertion-ordered set of distinct level cells, on the C heap.
#pragma once

#include <cstdint>

#include "base/diagnostics.hpp"
#include "base/heap_array.hpp"
#include "ibm/level_geometry.hpp"

namespace orvex {

// A cell of the level-lvl lattice: the block coordinates of the block query.
struct CellKey {
    LevelCell cell;
    std::int8_t lvl;
    friend bool operator==(const CellKey& a, const CellKey& b) {
        return a.cell.x == b.cell.x && a.cell.y == b.cell.y && a.cell.z == b.cell.z &&
               a.lvl == b.lvl;
    }
};

class CellKeySet {
public:
    // Adds k unless present. A key already present is found without
    // allocating; only a new key that cannot be stored fails (OutOfMemory),
    // and then the set is unchanged.
    Result<void> insert(const CellKey& k);

    // The keys in the order they were first inserted.
    const CellKey* begin() const { return keys_.begin(); }
    const CellKey* end() const { return keys_.end(); }

private:
    Result<void> grow_slots();
    // Open addressing with linear probing over a power-of-two table; a slot
    // holds 1 + the key's position in keys_, 0 when empty.
    UniqueHeapArray<CellKey> keys_;
    UniqueHeapArray<std::uint64_t> slots_;
};

}  // namespace orvex
