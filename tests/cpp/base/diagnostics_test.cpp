/*
 * Pins down the text that diagnostics produce: floats, error names and whole messages sent to
 * stderr. The message tests start a StderrCapture, let a Diagnostic end, and only then take the
 * captured text, because a message goes out when its object is destroyed. The last test also
 * covers messages longer than the buffer, two threads writing at once and one message nested in
 * another.
 */
#include "base/diagnostics.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>

#include "stderr_capture.hpp"

using orvex::Diagnostic;
using orvex::Error;

namespace {

// The returned length bounds the string, so the result does not depend on a terminating zero in
// the buffer.
std::string f32_text(float v) {
    char buf[64];
    return std::string(buf, orvex::format_f32(v, buf, sizeof buf));
}

// Frozen contract: the float format of diagnostics.
TEST(FormatF32, ShortestScientific) {
    const float inf = std::numeric_limits<float>::infinity();
    // The edges are a zero that keeps its sign, the smallest subnormal and the largest finite
    // float. 0.1f expects 1e-1, the fewest digits that read back as the same float.
    const struct {
        float value;
        const char* text;
    } cases[] = {
        {0.5f, "5e-1"},
        {3.0f, "3e0"},
        {12.5f, "1.25e1"},
        {0.0f, "0e0"},
        {-0.0f, "-0e0"},
        {-1.0f, "-1e0"},
        {0.1f, "1e-1"},
        {1234567.0f, "1.234567e6"},
        {0.25f, "2.5e-1"},
        {1e-45f, "1e-45"},
        {3.4028235e38f, "3.4028235e38"},
        {std::nanf(""), "nan"},
        {inf, "inf"},
        {-inf, "-inf"},
        {1e10f, "1e10"},
    };
    // Comparing text rather than values lets the NaN case match, as NaN never equals itself.
    for (const auto& c : cases) EXPECT_EQ(f32_text(c.value), c.text) << c.text;
}

// The full text 1.25e1 has six characters. With room for three, the result is the count written,
// not the length needed, and the cut falls in the middle of the number.
TEST(FormatF32, TruncatesToCapacity) {
    char buf[3];
    ASSERT_EQ(orvex::format_f32(12.5f, buf, sizeof buf), 3u);
    EXPECT_EQ(std::string(buf, 3), "1.2");
}

// Frozen contract: the error names of diagnostics.
TEST(ErrorName, EveryError) {
    const struct {
        Error e;
        const char* name;
    } cases[] = {
        {Error::BlockHasChildrenAlready, "BlockHasChildrenAlready"},
        {Error::BlockHasParentAlready, "BlockHasParentAlready"},
        {Error::QuadrNotExists, "QuadrNotExists"},
        {Error::InvalidNeighbour, "InvalidNeighbour"},
        {Error::TooManyBCOrder, "TooManyBCOrder"},
        {Error::InvalidBCOrder, "InvalidBCOrder"},
        {Error::InvalidBlockIdx, "InvalidBlockIdx"},
        {Error::OutOfMemory, "OutOfMemory"},
        {Error::InvalidNodeIdx, "InvalidNodeIdx"},
        {Error::ChildrenNotFoundInParent, "ChildrenNotFoundInParent"},
        {Error::BlockAllocationError, "BlockAllocationError"},
        {Error::InvalidBlockSize, "InvalidBlockSize"},
    };
    for (const auto& c : cases) EXPECT_EQ(orvex::error_name(c.e), c.name);
}

// Frozen contract: the value formats of diagnostics.
TEST(Diagnostic, FormatsEveryPiece) {
    StderrCapture cap;
    const float v[3] = {0.5f, 0.25f, 0.75f};
    // The unnamed object dies at the end of this statement, so its message is out before the
    // capture is taken. The same array with a count of 2 prints just its first two values.
    Diagnostic()
        .text("a ")
        .u64(18446744073709551615ull)
        .text(" ")
        .i64(-42)
        .text(" ")
        .f32(12.5f)
        .text(" ")
        .vec(v, 3)
        .text(" ")
        .vec(v, 2)
        .text(" ")
        .error(Error::QuadrNotExists)
        .text(" ")
        .handle<3>({7})
        .text(" ")
        .handle<2>({0})
        .text("\n");
    EXPECT_EQ(cap.take(),
              "a 18446744073709551615 -42 1.25e1 { 5e-1, 2.5e-1, 7.5e-1 } { 5e-1, 2.5e-1 } "
              "error.QuadrNotExists octree.root.ForestCalls(3){ .forest_idx = 7 } "
              "octree.root.ForestCalls(2){ .forest_idx = 0 }\n");
}

TEST(Diagnostic, NothingIsWrittenBeforeTheMessageEnds) {
    StderrCapture cap;
    {
        Diagnostic d;
        d.text("partial");
        // An offset of 0 on descriptor 2 shows that no byte has been written yet; this needs the
        // capture to direct stderr to a seekable file.
        EXPECT_EQ(::lseek(2, 0, SEEK_CUR), 0);
    }
    EXPECT_EQ(cap.take(), "partial");
}

// A message longer than the buffer arrives whole, and the lock keeps another
// thread's message from landing inside it; the same thread may nest messages.
TEST(Diagnostic, LongMessagesStayWholeAcrossThreads) {
    const std::string a(10000, 'a');
    const std::string b(9000, 'b');
    StderrCapture cap;
    auto write_many = [](const std::string& s) {
        for (int i = 0; i < 20; ++i) {
            Diagnostic d;
            // Single characters make the buffer run full in the middle of a message, many pieces
            // after its start.
            for (char c : s) d.text(std::string_view(&c, 1));
            d.text("\n");
        }
    };
    std::thread ta(write_many, a);
    std::thread tb(write_many, b);
    ta.join();
    tb.join();
    {
        Diagnostic outer;
        outer.text("outer\n");
        // The inner message ends with this statement while the outer one is still open, so it
        // arrives first. The lock must let its own thread in again, or this would hang.
        Diagnostic().text("inner\n");
    }
    const std::string out = cap.take();
    std::size_t n_a = 0, n_b = 0, at = 0;
    // Two threads write 20 lines each. A line with foreign text inside equals neither string, so a
    // count would fall short of 20.
    for (int i = 0; i < 40; ++i) {
        const std::size_t end = out.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        const std::string line = out.substr(at, end - at);
        if (line == a) ++n_a;
        if (line == b) ++n_b;
        at = end + 1;
    }
    EXPECT_EQ(n_a, 20u);
    EXPECT_EQ(n_b, 20u);
    EXPECT_EQ(out.substr(at), "inner\nouter\n");
}

}  // namespace
