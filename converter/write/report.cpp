/*
 * Turns report rows into a text table. Each row becomes an array of eight strings, and the
 * headings are stored as the first such array, so they count towards the column widths like the
 * others. Nothing can be written until all cells exist, because a column's padding depends on its
 * longest entry.
 */
#include "write/report.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <ostream>

#include "support/utf8.hpp"

namespace krinconv {
namespace {

constexpr std::size_t columns = 8;
using Cells = std::array<std::string, columns>;

// Seven significant digits: 0.5 gives "0.5" and 12345678 gives "1.234568e+07". Sign, digits, point
// and exponent stay well within the 32 bytes.
std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.7g", value);
    return text;
}

std::string point(Point3 p) {
    return "(" + number(p.x) + ", " + number(p.y) + ", " + number(p.z) + ")";
}

Cells cells_of(const ReportRow& row) {
    const MeshSummary& mesh = row.mesh;
    // The order must match the headings in print_report. A mesh without vertices has no box to
    // show, hence the dash.
    return {printable(row.name),
            std::to_string(row.read),
            std::to_string(row.dropped),
            std::to_string(mesh.vertices),
            std::to_string(mesh.edges.open),
            std::to_string(mesh.edges.crowded),
            number(mesh.volume),
            mesh.vertices == 0 ? "-" : point(mesh.low) + " to " + point(mesh.high)};
}

}  // namespace

void print_report(std::ostream& out, const std::vector<ReportRow>& rows) {
    std::vector<Cells> table = {{"surface", "read", "dropped", "vertices", "open edges",
                                 "edges > 2", "volume", "bounding box"}};
    for (const ReportRow& row : rows) table.push_back(cells_of(row));
    std::array<std::size_t, columns> width{};
    for (const Cells& cells : table)
        for (std::size_t c = 0; c < columns; ++c) width[c] = std::max(width[c], cells[c].size());
    for (const Cells& cells : table) {
        std::string line;
        for (std::size_t c = 0; c < columns; ++c) {
            const std::string& cell = cells[c];
            // Cannot wrap below zero: width[c] is the maximum over this same table.
            const std::string pad(width[c] - cell.size(), ' ');
            // Names and boxes read from the left, counts from the right.
            line += c == 0 || c == columns - 1 ? cell + (c == columns - 1 ? "" : pad) : pad + cell;
            if (c + 1 < columns) line += "  ";
        }
        out << line << '\n';
    }
}

}  // namespace krinconv
