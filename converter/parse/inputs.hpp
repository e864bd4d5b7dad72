#pragma once
// Input collection: which STL files are converted, and the surface name of each.
#include <iosfwd>
#include <map>
#include <span>
#include <string>

namespace krinconv {

// Surface name -> path of its STL file. Names are unique and compared byte
// for byte; the map iterates them in ascending byte order.
using StlSources = std::map<std::string, std::string>;

// Gathers the STL files of every folder in `dirs` (not recursive, entries
// ending in ".stl" that are regular files) and every path in `files`. Throws
// FatalError for a folder that cannot be listed, a path that is not valid
// UTF-8, a file value whose last component does not end in ".stl", and
// "Repeated name {name} in folder STLs" / "Repeated name {name} in file STLs".
// Prints "skipped {path}: the extension must be .stl" on `warnings` for a
// folder's regular file whose extension is .stl in another letter case.
StlSources gather_stls(std::span<const std::string> dirs, std::span<const std::string> files,
                       std::ostream& warnings);

}  // namespace krinconv
