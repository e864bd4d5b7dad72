#pragma once
// What reading one STL file gives, binary or text: the kept triangles, what
// was left out, and where each kept triangle came from.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "parse/stl_triangle.hpp"
#include "parse/stl_triangle_list.hpp"
#include "process/vertex_key.hpp"
#include "support/files.hpp"

namespace krinconv {

inline constexpr float default_min_area = 1e-5f;

struct StlReadOptions {
    float min_area = default_min_area;  // triangles of a smaller area are left out
    bool normals_from_winding = false;  // replace stored normals by the corner order's
};

// The record (binary) or line (text) of every kept triangle of one file, to
// name it in messages.
class TriangleOrigins {
public:
    // "in {path}, record {r}" or "in {path}, line {l}" for kept triangle `kept`.
    std::string where(const std::string& path, std::size_t kept) const;

private:
    friend class RecordKeeper;

    std::vector<std::uint32_t> dropped_records_;  // ascending
    std::vector<std::uint32_t> lines_;  // text files: per kept triangle; empty for binary ones
};

struct DecodedStl {
    StlTriangleList triangles;            // file order, degenerate ones left out
    std::int32_t dropped = 0;             // triangles left out for an area below the limit
    std::uint32_t records = 0;            // records (facets) read, dropped ones included
    std::uint64_t ignored_records = 0;    // binary: whole records after the counted ones
    std::uint64_t saturated_corners = 0;  // corners of kept triangles whose vertex key saturated
    TriangleOrigins origins;
};

// Takes the records of one file in order, applies the unit-normal rule (to
// the winding normal with `normals_from_winding`) and the area limit, and
// writes kept triangles one after the other from the start of `storage`.
// Precondition: triangle k is written only once the bytes it overwrites,
// [48k, 48k + 48), have been read.
class RecordKeeper {
public:
    RecordKeeper(std::byte* storage, const StlReadOptions& options, const std::string& path)
        : storage_(storage), options_(options), path_(path) {}

    // The next record (on text line `line`, 0 for binary files): checked,
    // then kept or dropped by its area.
    void take(Point3 p0, Point3 p1, Point3 p2, Point3 normal, std::uint32_t line);

    // The parts of take, for records checked on several threads and then
    // taken in order. checked() is the record's triangle under the
    // unit-normal rule (with `normals_from_winding` the winding normal) and
    // throws FatalError for a normal that is not a unit vector: the rule's
    // message, then a line naming the file, the record or line, and the
    // option; it and keeps() change nothing and may run on any thread.
    StlTriangle checked(Point3 p0, Point3 p1, Point3 p2, Point3 normal, std::uint32_t line,
                        std::uint32_t record) const;
    bool keeps(const StlTriangle& triangle) const;  // its area is not below the limit
    void count_saturated(std::uint64_t corners) { saturated_ += corners; }
    // The next `records` binary records, of which those at `dropped`
    // (ascending) were left out; the caller put the others in place.
    void kept_in_place(std::size_t records, std::span<const std::uint32_t> dropped);

    // The result, which takes `file` over.
    DecodedStl finish(FileBytes file);

private:
    std::byte* storage_;
    const StlReadOptions& options_;
    const std::string& path_;
    std::size_t kept_ = 0;
    std::uint32_t records_ = 0;
    std::int32_t dropped_ = 0;
    std::uint64_t saturated_ = 0;
    TriangleOrigins origins_;
};

}  // namespace krinconv
