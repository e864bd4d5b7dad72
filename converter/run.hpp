#pragma once
// One conversion run, from parsed arguments to the written .krin file.
#include <iosfwd>

#include "command_line.hpp"

namespace krinconv {

// Runs every step after parsing; prints the progress lines and the report on
// `out`, warnings on `warnings`.
// Returns the exit status of a finished run (0); a condition the run cannot
// continue from is thrown as FatalError, after whatever was already written.
int run(const Args& args, std::ostream& out, std::ostream& warnings);

}  // namespace krinconv
