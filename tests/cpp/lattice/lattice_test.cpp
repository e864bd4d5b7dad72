/*
 * Exercises the C interface that stores, per block, one use flag per node and one 16-bit boundary
 * descriptor per node and order. The Handler wrapper creates and destroys the object, and its
 * readers copy the arrays out so they can be compared as vectors. Failures are checked on two
 * channels, the returned value and the exact text on stderr, so a StderrCapture has to exist
 * before the failing call. Other cases check that a write stays within its block and order.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "lattice/blocks_handler.hpp"
#include "native.h"
#include "stderr_capture.hpp"

namespace {

// Creation reports failure with this address, not with null, so a plain null check would take a
// failed handler for a real one.
LatticeBlocksHandler* const kFailed = reinterpret_cast<LatticeBlocksHandler*>(std::uintptr_t{1});

// Owns one handler for a test's scope. The destructor also runs after a failed creation, which
// relies on destroy accepting kFailed.
class Handler {
public:
    Handler(std::uint64_t n_blocks, std::uint64_t n_nodes, std::uint8_t n_orders)
        : h(lattice_blocks_handler__create(n_blocks, n_nodes, n_orders)) {}
    ~Handler() { lattice_blocks_handler__destroy(h); }
    std::vector<std::uint8_t> used(std::uint64_t block, std::uint64_t n) const {
        // The block must be in range: past the end the accessor returns null, and the copy would
        // read from it.
        const std::uint8_t* p = lattice_blocks_handler__nodes_used(h, block);
        return std::vector<std::uint8_t>(p, p + n);
    }
    std::vector<std::uint16_t> bc(std::uint64_t block, std::uint8_t order, std::uint64_t n) const {
        const std::uint16_t* p = lattice_blocks_handler__nodes_bc(h, block, order);
        return std::vector<std::uint16_t>(p, p + n);
    }
    LatticeBlocksHandler* h;
};

TEST(LatticeBlocksHandler, CreationFillsEveryBlock) {
    Handler x(3, 4, 2);
    ASSERT_NE(x.h, kFailed);
    EXPECT_EQ(x.h->n_blocks, 3u);
    EXPECT_EQ(x.h->n_nodes, 4u);
    EXPECT_EQ(x.h->n_bc_orders, 2);
    for (std::uint64_t b = 0; b < 3; ++b) {
        EXPECT_EQ(x.used(b, 4), (std::vector<std::uint8_t>{1, 1, 1, 1}));
        EXPECT_EQ(x.bc(b, 0, 4), (std::vector<std::uint16_t>{0, 0, 0, 0}));
        EXPECT_EQ(x.bc(b, 1, 4), (std::vector<std::uint16_t>{0, 0, 0, 0}));
        EXPECT_EQ(lattice_blocks_handler__nodes_bc(x.h, b, 2), nullptr);  // inactive order
    }
    // Valid blocks are 0 to 2, so 3 is the first index past the end.
    EXPECT_EQ(lattice_blocks_handler__nodes_used(x.h, 3), nullptr);
    EXPECT_EQ(lattice_blocks_handler__nodes_bc(x.h, 0, 10), nullptr);
}

// Frozen contract: the address 1 and the creation diagnostic.
TEST(LatticeBlocksHandler, OrderCountIsCheckedOnlyWhenThereAreBlocks) {
    Handler empty(0, 4, 11);
    ASSERT_NE(empty.h, kFailed);
    EXPECT_EQ(empty.h->n_bc_orders, 11);
    EXPECT_EQ(lattice_blocks_handler__nodes_used(empty.h, 0), nullptr);
    // Ten orders is the largest count accepted with blocks present, which makes 9 the highest
    // usable order.
    Handler most(1, 2, 10);
    ASSERT_NE(most.h, kFailed);
    EXPECT_EQ(most.bc(0, 9, 2), (std::vector<std::uint16_t>{0, 0}));

    StderrCapture cap;
    Handler refused(1, 4, 11);
    EXPECT_EQ(refused.h, kFailed);
    EXPECT_EQ(cap.take(),
              "error: Error on lattice_blocks_handler__create (error.TooManyBCOrder)\n\n");
}

TEST(LatticeBlocksHandler, OutOfMemoryIsReported) {
    StderrCapture cap;
    // Flags take one byte per node, so this asks for at least 2^63 - 1 bytes, which cannot be
    // allocated. Zero orders keeps the order check out of the way.
    Handler huge(1, ~std::uint64_t{0} / 2, 0);
    EXPECT_EQ(huge.h, kFailed);
    EXPECT_EQ(cap.take(), "error: Error on lattice_blocks_handler__create (error.OutOfMemory)\n\n");
}

TEST(LatticeBlocksHandler, SetNodesNotUsedClearsBitZeroOnly) {
    Handler x(2, 4, 1);
    const std::uint64_t nodes[] = {0, 2};
    EXPECT_EQ(lattice_blocks_handler__set_nodes_not_used(x.h, 1, nodes, 2), 0);
    EXPECT_EQ(x.used(1, 4), (std::vector<std::uint8_t>{0, 1, 0, 1}));
    // Repeating the call must change nothing: the bit is cleared, not toggled.
    EXPECT_EQ(lattice_blocks_handler__set_nodes_not_used(x.h, 1, nodes, 2), 0);
    EXPECT_EQ(x.used(1, 4), (std::vector<std::uint8_t>{0, 1, 0, 1}));
    EXPECT_EQ(x.used(0, 4), (std::vector<std::uint8_t>{1, 1, 1, 1}));
    // Sets extra bits by hand to show that they survive: 0x0f becomes 0x0e, not 0.
    lattice_blocks_handler__nodes_used(x.h, 0)[3] = 0x0f;
    const std::uint64_t three[] = {3};
    EXPECT_EQ(lattice_blocks_handler__set_nodes_not_used(x.h, 0, three, 1), 0);
    EXPECT_EQ(x.used(0, 4)[3], 0x0e);
    // A null node list is accepted when the count is 0.
    EXPECT_EQ(lattice_blocks_handler__set_nodes_not_used(x.h, 0, nullptr, 0), 0);
}

TEST(LatticeBlocksHandler, SetNodesBcPacksTheDescriptor) {
    Handler x(1, 4, 3);
    const std::uint64_t nodes[] = {1, 3};
    // The argument 2 after 15 selects the order and is not packed. The rest gives 15 | 7 << 4 | 7
    // << 13 = 0x000F + 0x0070 + 0xE000 = 0xE07F.
    EXPECT_EQ(lattice_blocks_handler__set_nodes_bc(x.h, 0, nodes, 2, 15, 2, 7, 0, 0, 7), 0);
    EXPECT_EQ(x.bc(0, 2, 4), (std::vector<std::uint16_t>{0, 0xE07F, 0, 0xE07F}));
    // A count of 1 rewrites node 1 only. The new value replaces 0xE07F; merging the two with OR
    // would leave old bits set.
    EXPECT_EQ(lattice_blocks_handler__set_nodes_bc(x.h, 0, nodes, 1, 1, 2, 2, 3, 4, 5), 0);
    EXPECT_EQ(x.bc(0, 2, 4)[1], 1 | 2 << 4 | 3 << 7 | 4 << 10 | 5 << 13);
    EXPECT_EQ(x.bc(0, 0, 4), (std::vector<std::uint16_t>{0, 0, 0, 0}));
}

TEST(LatticeBlocksHandler, WriteFailuresChangeNothing) {
    Handler x(2, 4, 2);
    const std::uint64_t nodes[] = {0, 4};  // 4 is past the end
    const std::uint64_t ok[] = {1};
    StderrCapture cap;
    EXPECT_EQ(lattice_blocks_handler__set_nodes_not_used(x.h, 2, ok, 1), 1);
    EXPECT_EQ(lattice_blocks_handler__set_nodes_bc(x.h, 2, ok, 1, 1, 0, 0, 0, 0, 0), 1);
    EXPECT_EQ(lattice_blocks_handler__set_nodes_bc(x.h, 0, ok, 1, 1, 2, 0, 0, 0, 0), 1);
    // Node 0 is valid and comes first, so the unchanged flags below show that the whole list is
    // checked before anything is written.
    EXPECT_EQ(lattice_blocks_handler__set_nodes_not_used(x.h, 0, nodes, 2), 1);
    EXPECT_EQ(lattice_blocks_handler__set_nodes_bc(x.h, 0, nodes, 2, 1, 0, 0, 0, 0, 0), 1);
    // One message per failed call, in call order, each naming the function and the first rule
    // broken.
    EXPECT_EQ(
        cap.take(),
        "error: Error on lattice_blocks_handler__set_nodes_not_used (error.InvalidBlockIdx)\n\n"
        "error: Error on lattice_blocks_handler__set_nodes_bc (error.InvalidBlockIdx)\n\n"
        "error: Error on lattice_blocks_handler__set_nodes_bc (error.InvalidBCOrder)\n\n"
        "error: Error on lattice_blocks_handler__set_nodes_not_used (error.InvalidNodeIdx)\n\n"
        "error: Error on lattice_blocks_handler__set_nodes_bc (error.InvalidNodeIdx)\n\n");
    EXPECT_EQ(x.used(0, 4), (std::vector<std::uint8_t>{1, 1, 1, 1}));
    EXPECT_EQ(x.bc(0, 0, 4), (std::vector<std::uint16_t>{0, 0, 0, 0}));
}

// Frozen contract: the address 1 is answered with 1 or null.
TEST(LatticeBlocksHandler, NoHandlerIsTouched) {
    const std::uint64_t nodes[] = {0};
    // Neither pointer refers to a handler, so each entry has to test for both before reading
    // through it.
    for (LatticeBlocksHandler* h : {static_cast<LatticeBlocksHandler*>(nullptr), kFailed}) {
        EXPECT_EQ(lattice_blocks_handler__set_nodes_not_used(h, 0, nodes, 1), 1);
        EXPECT_EQ(lattice_blocks_handler__set_nodes_bc(h, 0, nodes, 1, 0, 0, 0, 0, 0, 0), 1);
        EXPECT_EQ(lattice_blocks_handler__nodes_used(h, 0), nullptr);
        EXPECT_EQ(lattice_blocks_handler__nodes_bc(h, 0, 0), nullptr);
        lattice_blocks_handler__destroy(h);
    }
}

}  // namespace
