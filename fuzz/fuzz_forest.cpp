// Random sequences of forest operations, 2-D or 3-D: create, divide, search,
// neighbours, children, OBJ export, free. After every division the forest
// must be valid and 2:1 balanced, and every answer must agree with the block
// records.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "check.hpp"
#include "forest/division.hpp"
#include "forest/geometry.hpp"
#include "forest/neighbours.hpp"
#include "forest/obj_export.hpp"
#include "forest/search.hpp"
#include "forest/table.hpp"
#include "forest/validity.hpp"

namespace {

using namespace orvex;

// Deeper levels only make the runs slower; the algorithms do not change there.
constexpr int kDeepestFuzzLevel = 5;
// Tested before a division, not after it, so the count can end somewhat above this.
constexpr std::uint64_t kMaxBlocks = 320;
constexpr int kMaxOps = 40;

// Edge of a block in root units: level 0 gives 1, level 3 gives 0.125.
float edge_at(int lvl) { return std::ldexp(1.0f, -lvl); }

// A float that is mostly a small position in root units, sometimes anything.
float pick_coordinate(FuzzedDataProvider& in) {
    if (in.ConsumeBool()) return in.ConsumeFloatingPoint<float>();
    // Sixteenths from -2.5 to 12.5, which float holds exactly, so that points often fall right on
    // block faces as well as outside the forest.
    return static_cast<float>(in.ConsumeIntegralInRange<int>(-40, 200)) / 16.0f;
}

// One run over one forest slot. The input bytes choose both the operations and their arguments.
// `idx_` is kNoForest while no forest is live, and the operations must cope with that, since
// create may be refused.
template <int D>
class Session {
public:
    explicit Session(FuzzedDataProvider& in) : in_(in) {}
    ~Session() {
        if (idx_ != kNoForest) free_forest<D>(idx_);
    }

    void run() {
        create();
        // Ends with the input, because an exhausted provider would only repeat the same choices.
        for (int op = 0; op < kMaxOps && in_.remaining_bytes() > 0; ++op) {
            switch (in_.ConsumeIntegralInRange<int>(0, 9)) {
                // Division has two of the ten numbers, as it is what makes the forest grow; 8
                // falls to the default.
                case 0:
                case 9: divide(); break;
                case 1: find_by_pos(); break;
                case 2: find_by_coords(); break;
                case 3: neighbour(); break;
                case 4: children(); break;
                case 5: corners(); break;
                case 6: export_obj(); break;
                case 7: recreate(); break;
                default: unknown_forest(); break;
            }
        }
    }

private:
    // Looked up at each use, not kept, because recreate changes the slot.
    Forest<D>* forest() const { return find_forest<D>(idx_); }

    void create() {
        std::uint64_t counts[D];
        std::uint8_t periodic[D];
        float offset[D], scale[D];
        for (int k = 0; k < D; ++k) {
            counts[k] = in_.ConsumeIntegralInRange<std::uint64_t>(1, 3);
            periodic[k] = in_.ConsumeIntegral<std::uint8_t>();
            offset[k] = in_.ConsumeFloatingPoint<float>();
            scale[k] = in_.ConsumeFloatingPoint<float>();
        }
        // Zero, negative and NaN sizes must be refused; infinity and 1e30 count as valid and
        // exercise the later arithmetic.
        const float sizes[] = {1.0f, 0.25f, 3.5f, 0.0f, -1.0f, NAN, INFINITY, 1e30f};
        const float size = sizes[in_.ConsumeIntegralInRange<int>(0, 7)];
        idx_ = create_forest<D>(counts, periodic, size, offset, scale);
        const bool valid_size = size > 0.0f;  // false for nan
        FUZZ_CHECK((idx_ != kNoForest) == valid_size);
        if (idx_ == kNoForest) return;
        const Forest<D>* f = forest();
        // One block per root cell: counts 3, 2, 2 give 12. The index D - 1 stays inside the array
        // when this is compiled for two dimensions.
        FUZZ_CHECK(f != nullptr &&
                   f->blocks.len == counts[0] * counts[1] * (D == 3 ? counts[D - 1] : 1));
        // Only the lowest bit of the flag counts: 2 is not periodic, 3 is.
        for (int k = 0; k < D; ++k) FUZZ_CHECK(f->periodic[k] == ((periodic[k] & 1) != 0));
        check_forest();
    }

    // When the new size is refused, the session goes on without a forest until a later recreate
    // succeeds.
    void recreate() {
        if (idx_ != kNoForest) {
            free_forest<D>(idx_);
            FUZZ_CHECK(find_forest<D>(idx_) == nullptr);
        }
        idx_ = kNoForest;
        create();
    }

    void check_forest() const {
        std::string why;
        // Balance is tested only on a valid forest, so `why` comes from the first test that fails.
        // It is reported before the check below aborts.
        const bool valid = forest_is_valid<D>(*forest(), &why) && is_balanced<D>(*forest(), &why);
        if (!valid) __sanitizer_report_error_summary(why.c_str());
        FUZZ_CHECK(valid);
    }

    // A block address of the live forest, or null when there is none.
    Block<D>* pick_block() {
        const Forest<D>* f = forest();
        if (f == nullptr || f->blocks.len == 0) return nullptr;
        return &f->blocks.data[in_.ConsumeIntegralInRange<std::uint64_t>(0, f->blocks.len - 1)];
    }

    void divide() {
        const Forest<D>* f = forest();
        if (f == nullptr) return;
        // Now and then an index past the end, which must change nothing.
        const std::uint64_t i = in_.ConsumeIntegralInRange<std::uint64_t>(0, f->blocks.len + 2);
        // Limits only the block asked for; dividing it may force others to split to keep the 2:1
        // balance.
        if (i < f->blocks.len && block_level<D>(&f->blocks.data[i]) >= kDeepestFuzzLevel) return;
        if (f->blocks.len > kMaxBlocks) return;
        const std::uint64_t before = f->blocks.len;
        const bool was_leaf = i < before && f->blocks.data[i].is_leaf();
        // Taken before the division, like was_leaf, so that the result is compared with the old
        // state. The 0 for an index past the end is never used.
        const int want_lvl = i < before ? block_level<D>(&f->blocks.data[i]) + 1 : 0;
        divide_block<D>(idx_, i);
        f = forest();
        if (i >= before) {
            FUZZ_CHECK(f->blocks.len == before);
        } else {
            FUZZ_CHECK(!f->blocks.data[i].is_leaf());
            FUZZ_CHECK(f->max_lvl >= want_lvl);
            // Dividing a leaf must add blocks; dividing a block that already has children must add
            // none.
            FUZZ_CHECK(was_leaf == (f->blocks.len > before));
        }
        check_forest();
    }

    // A level request as the entries take it: below 0 asks for the leaf.
    OptLevel pick_level() {
        // Reaches far beyond kDeepestFuzzLevel, so requests for levels the forest does not have
        // occur too.
        const int level = in_.ConsumeIntegralInRange<int>(-1, 33);
        return level < 0 ? OptLevel::none() : OptLevel::at(static_cast<std::uint8_t>(level));
    }

    void check_found(const Block<D>* b, OptLevel level) const {
        if (level.present)
            FUZZ_CHECK(block_level<D>(b) == level.level);
        else
            FUZZ_CHECK(b->is_leaf());
    }

    void find_by_pos() {
        float pos[D];
        for (float& p : pos) p = pick_coordinate(in_);
        const OptLevel level = pick_level();
        const Block<D>* b = find_block<D>(forest(), BlockQuery<D>::position(pos), level);
        // Finding nothing is accepted here; only a returned block is checked.
        if (b == nullptr) return;
        check_found(b, level);
        // The point in root-block units, a point on the far face moved inside.
        const Forest<D>& f = *forest();
        const float edge = edge_at(block_level<D>(b));
        for (int k = 0; k < D; ++k) {
            float q = pos[k] / f.block_size;
            // With size 0.25 and 3 roots, position 0.75 gives q = 3, which lies in no half-open
            // block. Moved to about 2.999999, it falls in the last root, which covers 2 up to 3.
            if (q == static_cast<float>(f.root_counts[k])) q = q + -1e-6f;
            // The upper bound is exclusive, so a point on a shared face belongs to the block that
            // starts there.
            FUZZ_CHECK(b->pos[k] <= q && q < b->pos[k] + edge);
        }
    }

    void find_by_coords() {
        std::int32_t c[D];
        // Half the values are arbitrary 32-bit integers, the rest small enough to hit blocks
        // often.
        for (std::int32_t& v : c)
            v = in_.ConsumeBool() ? in_.ConsumeIntegral<std::int32_t>()
                                  : in_.ConsumeIntegralInRange<std::int32_t>(-2, 24);
        const std::int8_t lvl = in_.ConsumeIntegralInRange<std::int8_t>(-1, 31);
        const OptLevel level = pick_level();
        const Block<D>* b = find_block<D>(forest(), BlockQuery<D>::coordinates(c, lvl), level);
        if (b != nullptr) check_found(b, level);
    }

    void neighbour() {
        Block<D>* b = pick_block();
        if (b == nullptr) return;
        Direction<D> dir;
        for (std::int8_t& d : dir) d = in_.ConsumeIntegralInRange<std::int8_t>(-1, 1);
        // One time in sixteen a component may be any 8-bit value, to reach the refusal of bad
        // directions.
        if (in_.ConsumeIntegralInRange<int>(0, 15) == 0)
            dir[0] = in_.ConsumeIntegral<std::int8_t>();
        // Valid means not all zero and each component within -1 to 1: (1, -1) is valid, (0, 0) and
        // (5, 0) are not.
        bool valid_dir = false;
        for (std::int8_t d : dir) valid_dir |= d != 0;
        for (std::int8_t d : dir) valid_dir &= d >= -1 && d <= 1;
        const auto same = same_level_neighbour<D>(*b, dir);
        const auto any = neighbour_same_or_coarser<D>(*b, dir);
        // An empty optional means a bad direction; a null block inside a filled one means there is
        // no such neighbour.
        FUZZ_CHECK(same.has_value() == valid_dir && any.has_value() == valid_dir);
        if (!valid_dir) return;
        if (*same != nullptr) {
            FUZZ_CHECK(block_level<D>(*same) == block_level<D>(b));
            FUZZ_CHECK(any->block == *same && !any->coarser);
        } else if (any->block != nullptr) {
            // The 2:1 balance allows a coarser neighbour to be exactly one level up, no more.
            FUZZ_CHECK(any->coarser && block_level<D>(any->block) == block_level<D>(b) - 1);
        }
    }

    void children() {
        Block<D>* b = pick_block();
        if (b == nullptr) return;
        const std::uint8_t n = child_number_in_parent<D>(*b);
        const auto quadrant = quadrant_of<D>(n);
        // Number and quadrant must both lead from the parent back to this very block; a root has
        // no parent and counts as number 0.
        if (b->parent != nullptr) {
            FUZZ_CHECK(child_by_number<D>(*b->parent, n) == b);
            FUZZ_CHECK(child_by_quadrant<D>(*b->parent, quadrant.data()) == b);
        } else {
            FUZZ_CHECK(n == 0);
        }
        // Goes two past the last child: in 2-D the range is 0 to 5, and 4 and 5 must give null.
        const std::uint64_t number = in_.ConsumeIntegralInRange<std::uint64_t>(0, (1u << D) + 1);
        const Block<D>* child = child_by_number<D>(*b, number);
        if (b->is_leaf() || number >= (1u << D))
            FUZZ_CHECK(child == nullptr);
        else
            FUZZ_CHECK(child == b->children[number] && child->parent == b);
        // A leaf itself counts as true, although it has no children.
        bool expect = b->is_leaf();
        for (const Block<D>* c : b->children) expect |= c != nullptr && c->is_leaf();
        FUZZ_CHECK(has_leaf_child<D>(*b) == expect);
    }

    void corners() {
        const Block<D>* b = pick_block();
        if (b == nullptr) return;
        float lo[D], hi[D], phys_lo[D], phys_hi[D];
        std::int32_t coords[D];
        const Forest<D>& f = *forest();
        block_min<D>(f, *b, lo);
        block_max<D>(f, *b, hi);
        block_phys_min<D>(f, *b, phys_lo);
        block_phys_max<D>(f, *b, phys_hi);
        block_node_coords<D>(f, *b, coords);
        FUZZ_CHECK(block_edge<D>(f, *b) > 0.0f || !std::isfinite(f.block_size));
        // Written as a negation so that NaN passes, as 0 times an infinite block size would give.
        // The physical corners are not compared, since a negative scale may reverse them.
        for (int k = 0; k < D; ++k) FUZZ_CHECK(!(lo[k] > hi[k]));
    }

    void export_obj() {
        // One time in eight the index is arbitrary, and an index without a forest must give no
        // text.
        const bool live = in_.ConsumeIntegralInRange<int>(0, 7) != 0;
        const std::uint64_t idx = live ? idx_ : in_.ConsumeIntegral<std::uint64_t>();
        char* text = blocks_to_obj<D>(idx, in_.ConsumeIntegral<std::int32_t>());
        const Forest<D>* f = find_forest<D>(idx);
        if (f == nullptr) FUZZ_CHECK(text == nullptr);
        if (text == nullptr) return;
        // Shared corners are written once.
        std::uint64_t vertices = 0;
        // Counts the lines that begin with 'v'.
        for (const char* p = text; *p != '\0'; ++p)
            vertices += (p == text || p[-1] == '\n') && *p == 'v';
        // Each block has 2^D corners, so 12 blocks in 2-D give at most 48 vertices; sharing only
        // lowers that.
        FUZZ_CHECK(vertices <= f->blocks.len * (1u << D));
        FUZZ_CHECK(vertices > 0 || f->blocks.len == 0);
        // The caller owns the text and releases it with free.
        std::free(text);
    }

    // Operations on a slot that holds no forest report it and change nothing.
    void unknown_forest() {
        const std::uint64_t idx = in_.ConsumeIntegral<std::uint64_t>();
        // A random index may hit the live forest, which must not be freed behind the session's
        // back.
        if (find_forest<D>(idx) != nullptr) return;
        divide_block<D>(idx, in_.ConsumeIntegral<std::uint64_t>());
        free_forest<D>(idx);
        FUZZ_CHECK(find_forest<D>(idx) == nullptr && forest_or_report<D>(idx) == nullptr);
    }

    // Held by reference, so the provider must outlive the session.
    FuzzedDataProvider& in_;
    std::uint64_t idx_ = kNoForest;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    // The first choice fixes the dimension. The session is a temporary, so its destructor frees
    // the forest before the next input runs.
    if (in.ConsumeBool())
        Session<3>(in).run();
    else
        Session<2>(in).run();
    return 0;
}
