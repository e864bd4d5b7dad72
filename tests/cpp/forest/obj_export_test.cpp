/*
 * Exports small forests as OBJ text and checks the result, twice against the complete text and
 * otherwise by counting lines or looking for single vertices. The helper obj fetches the text,
 * copies it and releases the original, so the tests work on ordinary strings. Corners and edges
 * shared between blocks must appear once, which the expected counts rely on.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "forest_fixture.hpp"
#include "stderr_capture.hpp"

namespace {

template <class T>
class ObjExport : public ForDims<T> {};
TYPED_TEST_SUITE(ObjExport, Dims);

template <int D>
std::string obj(const OwnedForest<D>& f, int physical = 0) {
    char* text = Entries<D>::to_obj(f.idx, physical);
    // An ASSERT cannot be used in a function that returns a value, so the failure is recorded here
    // and the next line returns early.
    EXPECT_NE(text, nullptr);
    if (text == nullptr) return {};
    std::string s(text);
    std::free(text);
    return s;
}

// Counts the lines that begin with the prefix by searching for it right after a line break. The
// first line of the text is therefore never counted.
std::size_t count(const std::string& text, const std::string& prefix) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = text.find("\n" + prefix, at)) != std::string::npos; ++at) ++n;
    return n;
}

// Frozen contract: the OBJ text.
TEST(ObjExport3, SingleRootText) {
    // With size 2 the corners are at 0 and 2. They come with y running fastest, then x, then z,
    // and the line entries number them from 1.
    OwnedForest<3> f({1, 1, 1}, 2.0f);
    EXPECT_EQ(obj(f),
              "## Octree blocks\n\n## Vertices\nv 0 0 0\nv 0 2 0\nv 2 0 0\nv 2 2 0\nv 0 0 2\n"
              "v 0 2 2\nv 2 0 2\nv 2 2 2\n\n## Lines\nl 1 2\nl 1 3\nl 1 5\nl 2 4\nl 2 6\nl 3 4\n"
              "l 3 7\nl 4 8\nl 5 6\nl 5 7\nl 6 8\nl 7 8\n");
}

// Frozen contract: the OBJ text.
TEST(ObjExport2, SingleRootText) {
    // A 2D forest still writes three coordinates, with z fixed at 0.
    OwnedForest<2> f({1, 1, 1}, 1.0f);
    EXPECT_EQ(obj(f),
              "## Octree blocks\n\n## Vertices\nv 0 0 0\nv 0 1 0\nv 1 0 0\nv 1 1 0\n\n## Lines\n"
              "l 1 2\nl 1 3\nl 2 4\nl 3 4\n");
}

// The caller releases the text with free(), however long it is: a text of
// megabytes stays a block of malloc's.
TEST(ObjExport3, ALongTextIsReleasedWithFree) {
    OwnedForest<3> f({40, 40, 40});
    const std::string t = obj(f);
    EXPECT_GT(t.size(), std::size_t{2} << 20);
    // 40 roots in a row share their faces, which leaves 41 corner positions per axis.
    EXPECT_EQ(count(t, "v "), 41u * 41u * 41u);
}

TYPED_TEST(ObjExport, SharedCornersAndEdgesAppearOnce) {
    constexpr int D = TestFixture::D;
    OwnedForest<D> two({2, 1, 1});
    const std::string t = obj(two);
    EXPECT_EQ(count(t, "v "), D == 3 ? 12u : 6u);
    // Two cubes have 24 edges, 4 of them shared, so 20 remain; two squares have 8 with 1 shared,
    // so 7.
    EXPECT_EQ(count(t, "l "), D == 3 ? 20u : 7u);

    // A divided root keeps its own outline; its children reuse its corners.
    OwnedForest<D> one({1, 1, 1});
    one.divide(0);
    const std::string d = obj(one);
    EXPECT_EQ(count(d, "v "), D == 3 ? 27u : 9u);
    // The children form a grid with 3 * 2 * 9 = 54 short edges in 3D and 2 * 2 * 3 = 12 in 2D. The
    // root's own 12 or 4 are twice as long, so they match none of these.
    EXPECT_EQ(count(d, "l "), D == 3 ? 54u + 12u : 12u + 4u);
    EXPECT_LT(d.find("\nv 1 1 "), d.find("\nv 0.5 0 ")) << "the root's corners come first";
}

TYPED_TEST(ObjExport, CoordinatesAreShortestFixedText) {
    constexpr int D = TestFixture::D;
    OwnedForest<D> f({1, 1, 1}, 12.5f, {}, {10, 0, 0}, {0.5f, 1, 1});
    f.divide(0);
    // Block 1 is child 0 of the root, so the smallest blocks are now a quarter of 12.5 wide.
    f.divide(1);
    const std::string forest_units = obj(f);
    EXPECT_NE(forest_units.find("\nv 0 0 0\n"), std::string::npos);
    EXPECT_NE(forest_units.find("\nv 3.125 0 0\n"), std::string::npos);  // 12.5 * 0.25
    EXPECT_NE(forest_units.find("\nv 12.5 12.5 "), std::string::npos);
    const std::string physical = obj(f, 1);
    // The headings take up 30 characters, so the search for a line break from there finds the end
    // of the first vertex line.
    EXPECT_EQ(physical.substr(0, physical.find('\n', 30)),
              "## Octree blocks\n\n## Vertices\nv 10 0 0");
    EXPECT_NE(physical.find("\nv 16.25 12.5 "), std::string::npos);  // 10 + 0.5 * 12.5
    OwnedForest<D> tiny({1, 1, 1}, 0.1f);
    // The float nearest to 0.1 is not exactly 0.1, but the shortest text that reads back as the
    // same float is.
    EXPECT_NE(obj(tiny).find("\nv 0.1 0.1 "), std::string::npos);
}

TYPED_TEST(ObjExport, InvalidForestGivesNull) {
    constexpr int D = TestFixture::D;
    StderrCapture cap;
    EXPECT_EQ(Entries<D>::to_obj(1000, 0), nullptr);
    EXPECT_EQ(cap.take(),
              "error: Trying to call function from and invalid forest. octree.root.ForestCalls(" +
                  std::to_string(D) + "){ .forest_idx = 1000 }\n");
}

}  // namespace
