#pragma once
// Writing the .krin file atomically: a failed run never leaves a truncated
// file nor destroys an existing one.
#include <iosfwd>
#include <string>
#include <system_error>

#include "write/document.hpp"

namespace krinconv {

// Writes `document` to `path` (verbatim; a link there is followed to its
// target). Creates missing parent folders, writes into a temporary file beside
// the target, prints "Saving..." on `out` once that file is open, flushes it
// to disk and renames it over the target, which keeps its permissions. A device or pipe
// at the path is written in place. Returns the system's error on failure,
// after removing the temporary file.
std::error_code write_krin(const std::string& path, const KrinDocument& document, std::ostream& out);

}  // namespace krinconv
