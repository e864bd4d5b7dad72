/* Calls the library through native.h from C: the header compiles as C99 and
 * its entries link and answer as they do from C++. */
#include "native.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Failed checks are counted rather than ending the run, and main turns the count into the exit
   status. */
static int failures = 0;

static void check(int ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "failed: %s\n", what);
        ++failures;
    }
}

static void forest_entries(void) {
    const uint64_t roots[3] = {2, 1, 1};
    const uint8_t periodic[3] = {0, 0, 0};
    const float offset[3] = {0, 0, 0};
    const float scale[3] = {1, 1, 1};
    const uint64_t idx = forest3d__create(roots, periodic, 8.0f, offset, scale);
    check(idx != ORVEX_NO_FOREST && forest3d__get_forest(idx) != NULL, "create");
    check(forest3d__n_blocks(idx) == 2, "two roots");

    forest3d__divide_block(idx, 0);
    /* The divided root stays in the count beside its eight children: 2 + 8 = 10. */
    check(forest3d__n_blocks(idx) == 10 && forest3d__max_lvl(idx) == 1, "divide root 0");

    /* Two roots of size 8 reach from x = 0 to 16, so this point lies exactly on the outer face. */
    const float upper_face[3] = {16.0f, 0.0f, 0.0f};
    check(forest3d__find_block_by_pos(idx, upper_face, -1) == forest3d__get_block(idx, 1),
          "the domain's upper face belongs to the last root");

    /* Coordinates (1, 0, 1) counted in level-1 blocks, searched at level 1: child 5 of root 0. */
    const int32_t c[3] = {1, 0, 1};
    const Block3d* child = forest3d__find_block_by_coords(idx, c, 1, 1);
    check(child != NULL && block3d__lvl(child) == 1, "block by coordinates");
    /* The children come after the two roots, from index 2, so child 5 has index 2 + 5 = 7. */
    check(child == forest3d__get_block(idx, 7) && block3d__child_number_in_parent(child) == 5,
          "child 5");
    check(forest3d__find_block_by_coords(idx, c, 1, 2) == NULL, "no block of level 2 there");

    float lo[3];
    /* A level-1 block is 8 / 2 = 4 wide, which puts coordinates (1, 0, 1) at (4, 0, 4). */
    forest3d__block_min(idx, child, lo);
    check(lo[0] == 4.0f && lo[1] == 0.0f && lo[2] == 4.0f, "child 5's minimum corner");

    char* obj = forest3d__to_obj(idx, 0);
    /* The 17 characters are the heading with its newline; the rest of the text is not compared.
       The caller owns the text and frees it with free. */
    check(obj != NULL && strncmp(obj, "## Octree blocks\n", 17) == 0, "OBJ text");
    free(obj);

    forest3d__free(idx);
    check(forest3d__get_forest(idx) == NULL, "freed slot");
    check(forest2d__create(roots, periodic, 0.0f, offset, scale) == ORVEX_NO_FOREST,
          "a block size of 0 gives no forest");
}

static void lattice_entries(void) {
    LatticeBlocksHandler* h = lattice_blocks_handler__create(2, 4, 1);
    const uint64_t nodes[2] = {0, 2};
    check(lattice_blocks_handler__set_nodes_bc(h, 1, nodes, 2, 15, 0, 7, 0, 0, 7) == 0, "bc");
    check(lattice_blocks_handler__nodes_bc(h, 1, 0)[2] == 0xE07F, "packed descriptor");
    /* The handler has two blocks, so index 2 is the first one past the end; the call answers 1
       where success gives 0. */
    check(lattice_blocks_handler__set_nodes_not_used(h, 2, nodes, 2) == 1, "block past the end");
    lattice_blocks_handler__destroy(h);

    LatticeBlocksHandler* failed = lattice_blocks_handler__create(1, 4, 11);
    /* A failed creation is not NULL here, so a caller that tests only for NULL would miss it. Both
       nodes_used and destroy must accept this value without reading through it. */
    check((uintptr_t)failed == 1, "too many orders gives the address 1");
    check(lattice_blocks_handler__nodes_used(failed, 0) == NULL, "1 is no handler");
    lattice_blocks_handler__destroy(failed);
}

int main(void) {
    forest_entries();
    lattice_entries();
    return failures == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
