#pragma once
// The parsed command line.
#include <string>
#include <vector>

namespace krinconv {

struct Args {
    std::vector<std::string> dir;   // folders whose STL files are converted, in the order given
    std::vector<std::string> file;  // single STL files, in the order given
    std::string output;             // the .krin path, used verbatim
    bool overwrite = false;         // allow replacing an existing output
    bool copy_stl = false;          // also copy every input STL next to the output
};

}  // namespace krinconv
