#pragma once
// The table that --report prints after the conversion.
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "process/mesh_summary.hpp"

namespace krinconv {

struct ReportRow {
    std::string name;           // the surface, or "total"
    std::uint64_t read = 0;     // triangles in the file(s)
    std::uint64_t dropped = 0;  // left out for their area
    MeshSummary mesh;           // of the joined triangles
};

// One line of headings, then one line per row, in columns two spaces apart.
// Control characters in names are shown as \xNN so that a row stays one line.
void print_report(std::ostream& out, const std::vector<ReportRow>& rows);

}  // namespace krinconv
