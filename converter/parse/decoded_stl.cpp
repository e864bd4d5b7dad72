/*
 * Sorts the records of one file into kept and dropped triangles and remembers enough to name the
 * source of a kept one later. A sequential reader passes each record to take; a threaded one calls
 * checked and keeps itself, then reports in record order through kept_in_place and
 * count_saturated. Both ways end in finish, which moves the collected origins out, so a keeper is
 * finished once.
 */
#include "parse/decoded_stl.hpp"

#include <algorithm>
#include <cstring>

#include "support/fatal.hpp"

namespace krinconv {

std::string TriangleOrigins::where(const std::string& path, std::size_t kept) const {
    if (!lines_.empty()) return "in " + path + ", line " + std::to_string(lines_[kept]);
    // The record of the kept-th triangle: kept plus the dropped records before it.
    std::size_t record = kept;
    // With records 1 and 2 dropped, kept triangle 1 starts at 1, moves to 2, then to 3. The list
    // has to ascend, or the break would come too early.
    for (const std::uint32_t dropped : dropped_records_) {
        if (dropped > record) break;
        ++record;
    }
    return "in " + path + ", record " + std::to_string(record);
}

StlTriangle RecordKeeper::checked(Point3 p0, Point3 p1, Point3 p2, Point3 normal,
                                  std::uint32_t line, std::uint32_t record) const {
    // Replaced before the check, so a bad stored normal cannot fail the record.
    if (options_.normals_from_winding) normal = winding_normal(p0, p1, p2);
    try {
        return make_stl_triangle(p0, p1, p2, normal);
    } catch (const FatalError& error) {
        const std::string where =
            line > 0 ? ", line " + std::to_string(line) : ", record " + std::to_string(record);
        throw FatalError(std::string(error.what()) + "\nin " + path_ + where +
                         ": --normals-from-winding takes the normals from the corner order");
    }
}

bool RecordKeeper::keeps(const StlTriangle& triangle) const {
    // A NaN area compares false and keeps the triangle.
    return !(triangle_area(triangle) < options_.min_area);
}

void RecordKeeper::kept_in_place(std::size_t records, std::span<const std::uint32_t> dropped) {
    kept_ += records - dropped.size();
    dropped_ += static_cast<std::int32_t>(dropped.size());
    // These are record numbers counted from the start of the file, not of the batch.
    origins_.dropped_records_.insert(origins_.dropped_records_.end(), dropped.begin(),
                                     dropped.end());
    records_ += static_cast<std::uint32_t>(records);
}

void RecordKeeper::take(Point3 p0, Point3 p1, Point3 p2, Point3 normal, std::uint32_t line) {
    const StlTriangle triangle = checked(p0, p1, p2, normal, line, records_);
    if (!keeps(triangle)) {
        ++dropped_;
        origins_.dropped_records_.push_back(records_);
    } else {
        std::memcpy(storage_ + sizeof(StlTriangle) * kept_, &triangle, sizeof triangle);
        ++kept_;
        count_saturated(static_cast<std::uint64_t>(saturated_corners(triangle)));
        if (line > 0) origins_.lines_.push_back(line);
    }
    // Raised last: the error text and the dropped list use the zero-based number of the current
    // record.
    ++records_;
}

DecodedStl RecordKeeper::finish(FileBytes file) {
    return {StlTriangleList(std::move(file), kept_),
            dropped_,
            records_,
            0,
            saturated_,
            std::move(origins_)};
}

}  // namespace krinconv
