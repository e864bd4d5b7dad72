#pragma once
// Writing the .krin file atomically: a failed run never leaves a truncated
// file nor destroys an existing one.
#include <iosfwd>
#include <string>
#include <system_error>

#include "write/document.hpp"

namespace krinconv {

// Writes `document` to `path` (verbatim; a link there is followed to its
// target). Creates missing parent folders, writes a ReplacementFile beside the
// target (printing "Saving..." on `out` once it is open) and puts it in place
// of the target, whose permissions it keeps. A device or pipe at the path,
// /dev/stdout included, is written in place. Returns the system's error on
// failure; no temporary file is left.
std::error_code write_krin(const std::string& path, const KrinDocument& document,
                           std::ostream& out);

}  // namespace krinconv
