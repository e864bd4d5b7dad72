#pragma once
// The command line of krinconv.
#include <expected>
#include <string>
#include <vector>

#include "parse/decoded_stl.hpp"

namespace krinconv {

// The parsed command line.
struct Args {
    std::vector<std::string> dir;       // folders whose STL files are converted, in the order given
    std::vector<std::string> file;      // single STL files, in the order given
    std::string output;                 // the .krin path, used verbatim
    bool overwrite = false;             // allow replacing an existing output
    bool copy_stl = false;              // also copy every input STL next to the output
    bool normals_from_winding = false;  // take normals from the corner order, not from the files
    float min_area = default_min_area;  // triangles of a smaller area are left out
    bool report = false;                // print a table of the surfaces at the end
    unsigned threads = 0;               // threads to work on; 0: every core
};

// Parses `argv`. On help or version the text is printed on standard output
// and the result is the exit status 0; on a refused command line the parser's
// message and a usage line go to standard error and the result is status 2.
std::expected<Args, int> parse_command_line(int argc, const char* const* argv);

}  // namespace krinconv
