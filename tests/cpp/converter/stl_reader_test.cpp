/*
 * Builds binary STL files byte by byte and checks what the decoder keeps, drops, ignores or
 * refuses. Records are packed into bytes and then decoded from memory, or written to a file and
 * read back through its descriptor. Failures arrive as FatalError and are compared by their full
 * text, so the wording, record numbers and byte positions are all fixed here.
 */
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "parse/stl_binary.hpp"
#include "support/fatal.hpp"
#include "support/files.hpp"

namespace krinconv {
namespace {

// The fields follow the order in the file, the normal before the corners. Twelve floats take 48
// bytes and are copied as one block, so reordering the fields or adding one would break the
// records.
struct Record {
    Point3 normal, p0, p1, p2;
};

// The count is passed separately from the records so that a test can make the two disagree. It
// goes at byte 80 and the records start at byte 84, 50 bytes apart. The last two bytes of each
// record stay zero.
std::vector<std::byte> stl(const std::vector<Record>& records, std::uint32_t count) {
    std::vector<std::byte> bytes(84 + 50 * records.size());
    std::memcpy(bytes.data() + 80, &count, 4);
    for (std::size_t i = 0; i < records.size(); ++i)
        std::memcpy(bytes.data() + 84 + 50 * i, &records[i], 48);
    return bytes;
}

DecodedStl decode(std::span<const std::byte> bytes) {
    return decode_binary_stl(bytes, "part.stl", {});
}

// Gives the error text, or an empty string when decoding succeeds, so that one comparison covers
// both outcomes.
std::string message_of(std::span<const std::byte> bytes) {
    try {
        decode(bytes);
    } catch (const FatalError& error) {
        return error.what();
    }
    return "";
}

// unit has an area of 0.5. The area of small is 0.004 * 0.004 / 2 = 8e-6, which the default
// options drop.
const Record unit{{0, 0, 1}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
const Record small{{0, 0, 1}, {0, 0, 0}, {0.004f, 0, 0}, {0, 0.004f, 0}};

// The truncation error of a file of `length` bytes cut from three records.
std::string truncated_at(std::size_t length) {
    // The record number is also the count of complete records. At length 140 it is 56 / 50 = 1,
    // and record 1 would end at byte 134 + 50 = 184.
    const std::size_t missing = (length - 84) / 50;
    return "Index out of range in part.stl: record " + std::to_string(missing) +
           " of 3 ends at byte " + std::to_string(134 + 50 * missing) + " but the file has " +
           std::to_string(length) + " bytes\nin part.stl, record " + std::to_string(missing);
}

TEST(DecodeBinaryStl, EveryTruncationLengthFailsAtTheFirstMissingByte) {
    const std::vector<Record> records{unit, small, unit};
    const std::vector<std::byte> whole = stl(records, 3);
    for (std::size_t length = 0; length < whole.size(); ++length) {
        const std::span prefix(whole.data(), length);
        const std::string message = message_of(prefix);
        if (length < 84) {
            EXPECT_EQ(message,
                      "Index out of range in part.stl: " + std::to_string(length) +
                          " bytes is shorter than the 84-byte STL header\nin part.stl, header");
        } else {
            EXPECT_EQ(message, truncated_at(length));
        }
    }
    // All 234 bytes are there now: small is dropped, and the two unit records remain.
    const DecodedStl decoded = decode(whole);
    ASSERT_EQ(decoded.triangles.size(), 2u);
    EXPECT_EQ(decoded.dropped, 1);
    for (const StlTriangle& t : decoded.triangles.view()) {
        EXPECT_EQ(t.p0, unit.p0);
        EXPECT_EQ(t.p1, unit.p1);
        EXPECT_EQ(t.p2, unit.p2);
        EXPECT_EQ(t.normal, unit.normal);
    }
}

// A file cut short after it was opened, at every length that still holds the
// header, fails as one that was short from the start; whole, it reads as
// decoding it in memory does, the record of a fault counted across chunks.
TEST(ReadBinaryStl, AFileThatShrinksWhileItIsReadIsTruncated) {
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("read_binary_stl_" + std::to_string(::getpid()));
    // Writes the bytes, opens the file and reads its header, and only then cuts it to the given
    // length, so the reader already holds an open file when it shrinks. The result or the error
    // comes back as text; the early returns give texts that match no expected value.
    const auto read = [&](std::span<const std::byte> bytes, std::size_t cut) -> std::string {
        // The stream is a temporary that closes at the end of this statement, so the bytes are in
        // the file before it is opened for reading.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        const auto file = open_regular_file(path);
        if (!file) return file.error().message();
        std::byte header[binary_stl_header_size];
        if (!read_at(*file, header)) return "no header";
        std::filesystem::resize_file(path, cut);
        try {
            const DecodedStl decoded = read_binary_stl(*file, header, "part.stl", {});
            return "kept " + std::to_string(decoded.triangles.size()) + ", dropped " +
                   std::to_string(decoded.dropped) + ", ignored " +
                   std::to_string(decoded.ignored_records);
        } catch (const FatalError& error) {
            return error.what();
        }
    };
    std::vector<std::byte> whole = stl({unit, small, unit}, 3);
    for (std::size_t length = 84; length < whole.size(); ++length)
        EXPECT_EQ(read(whole, length), truncated_at(length)) << length;
    // The added record is all zeros, with no normal and no area. It lies beyond the count, so it
    // is neither refused nor dropped, only counted as ignored.
    whole.resize(whole.size() + 50);  // one more record than counted
    EXPECT_EQ(read(whole, whole.size()), "kept 2, dropped 1, ignored 1");

    Record bad = unit;
    bad.normal = {0, 0, 2};
    std::vector<Record> chunks(40000, unit);
    // Two bad records far apart: the error must name 20000, the earlier one, whichever is met
    // first.
    chunks[35000] = chunks[20000] = bad;
    const std::vector<std::byte> many = stl(chunks, 40000);
    EXPECT_EQ(read(many, many.size()),
              "2.0000 != 1.0000 by more than 0.0000\nin part.stl, record 20000: "
              "--normals-from-winding takes the normals from the corner order");
    // The truncation of a later chunk comes before a fault of an earlier one.
    EXPECT_EQ(read(many, many.size() - 1).substr(0, 44),
              "Index out of range in part.stl: record 39999");
    std::filesystem::remove(path);
}

TEST(DecodeBinaryStl, CountBeyondTheFileAndTrailingBytes) {
    EXPECT_TRUE(decode(stl({}, 0)).triangles.empty());
    std::vector<std::byte> padded = stl({unit}, 1);
    // 49 bytes are one short of a record, so they are no error and add no triangle.
    padded.resize(padded.size() + 49);
    EXPECT_EQ(decode(padded).triangles.size(), 1u);
    // The header claims far more records than the file holds. The error names the first one
    // missing: record 1 would end at 84 + 2 * 50 = 184, and the file has 134 bytes.
    EXPECT_EQ(message_of(stl({unit}, 0xFFFFFFFF)),
              "Index out of range in part.stl: record 1 of 4294967295 ends at byte 184 but the "
              "file has 134 bytes\n"
              "in part.stl, record 1");
}

TEST(DecodeBinaryStl, NormalLengthRule) {
    struct Case {
        Point3 normal;
        const char* message;  // empty when accepted
    };
    const float nan = std::nanf("");
    // The limit lies between 1.000005, which passes, and 1.00001, which does not. Messages print
    // four decimals, so a length just over the limit reads as 1.0000 and the tolerance as 0.0000.
    // A NaN normal passes.
    const Case cases[] = {
        {{0, 0, 0}, "0.0000 != 1.0000 by more than 0.0000"},
        {{1.000005f, 0, 0}, ""},
        {{1.00001f, 0, 0}, "1.0000 != 1.0000 by more than 0.0000"},
        {{1.00002f, 0, 0}, "1.0000 != 1.0000 by more than 0.0000"},
        {{0, 3, 4}, "5.0000 != 1.0000 by more than 0.0000"},
        {{nan, 0, 0}, ""},
        {{0.6f, 0.8f, 0}, ""},
    };
    const std::string where =
        "\nin part.stl, record 0: --normals-from-winding takes the normals from the corner order";
    for (const Case& c : cases) {
        Record record = unit;
        record.normal = c.normal;
        EXPECT_EQ(message_of(stl({record}, 1)), *c.message ? c.message + where : "")
            << c.normal.x << " " << c.normal.y;
    }
    // The normal is checked before the area: a degenerate record still stops the run.
    EXPECT_EQ(message_of(stl({{{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}}}, 1)),
              "0.0000 != 1.0000 by more than 0.0000" + where);
    // The record is counted across dropped ones.
    Record bad = unit;
    bad.normal = {0, 0, 2};
    // Records 0 and 2 are dropped for their area, yet the error says 3, the position in the file
    // and not among the kept triangles.
    EXPECT_EQ(message_of(stl({small, unit, small, bad}, 4)),
              "2.0000 != 1.0000 by more than 0.0000\nin part.stl, record 3: --normals-from-winding "
              "takes the normals "
              "from the corner order");
}

TEST(DecodeBinaryStl, WindingNormalsReplaceWhateverIsStored) {
    const float nan = std::nanf("");
    std::vector<Record> records;
    // With the length rule in force, the zero normal would stop the run. Here all three stored
    // normals give way to the one from the corners, (1, 0, 0) x (0, 1, 0) = (0, 0, 1).
    for (const Point3 stored : {Point3{0, 0, 0}, Point3{0, 0, -1}, Point3{nan, 7, -3e30f}}) {
        Record record = unit;
        record.normal = stored;
        records.push_back(record);
    }
    records.push_back(small);
    const std::vector<std::byte> bytes = stl(records, 4);
    // The options are the minimum area and whether normals come from the winding. small, with
    // 8e-6, is below the 1e-5 given here and is still dropped.
    const DecodedStl decoded = decode_binary_stl(bytes, "part.stl", {1e-5f, true});
    EXPECT_EQ(decoded.dropped, 1);
    ASSERT_EQ(decoded.triangles.size(), 3u);
    for (const StlTriangle& t : decoded.triangles.view()) EXPECT_EQ(t.normal, (Point3{0, 0, 1}));
}

TEST(DecodeBinaryStl, MinimumAreaAndTheRecordsAfterTheCountedOnes) {
    std::vector<std::byte> bytes = stl({unit, small, unit}, 2);
    // At a minimum of 1e-6 the 8e-6 of small is enough, so nothing is dropped. The header counts
    // two records, which leaves the third ignored.
    DecodedStl decoded = decode_binary_stl(bytes, "part.stl", {1e-6f, false});
    EXPECT_EQ(decoded.dropped, 0);
    EXPECT_EQ(decoded.records, 2u);
    EXPECT_EQ(decoded.ignored_records, 1u);
    bytes.resize(bytes.size() + 49);  // not a whole record more
    // The area of unit, 0.5, is now below the minimum as well, so both counted records go. The 49
    // extra bytes do not raise the number of ignored records.
    decoded = decode_binary_stl(bytes, "part.stl", {0.6f, false});
    EXPECT_EQ(decoded.dropped, 2);
    EXPECT_EQ(decoded.ignored_records, 1u);
}

TEST(DecodeBinaryStl, AreaThresholdIsAbsoluteAndNanIsKept) {
    const float nan = std::nanf("");
    // In order: 8e-6 is dropped, 0.005 * 0.005 / 2 = 1.25e-5 is kept, the triangle with a NaN
    // corner is kept, and three corners on a line have area 0 and are dropped. The kept ones stay
    // in file order, so the NaN corner is in triangle 1.
    const Record cases[] = {
        small,
        {{0, 0, 1}, {0, 0, 0}, {0.005f, 0, 0}, {0, 0.005f, 0}},
        {{0, 0, 1}, {nan, 0, 0}, {1, 0, 0}, {0, 1, 0}},
        {{0, 0, 1}, {0, 0, 0}, {1, 0, 0}, {2, 0, 0}},
    };
    const DecodedStl decoded = decode(stl({std::begin(cases), std::end(cases)}, 4));
    EXPECT_EQ(decoded.dropped, 2);
    ASSERT_EQ(decoded.triangles.size(), 2u);
    EXPECT_EQ(decoded.triangles.view()[0].p1.x, 0.005f);
    EXPECT_TRUE(std::isnan(decoded.triangles.view()[1].p0.x));
}

}  // namespace
}  // namespace krinconv
