#pragma once
// One conversion run, from parsed arguments to the written .krin file.
#include <iosfwd>

#include "command_line.hpp"

namespace krinconv {

// Runs every step after parsing and prints the progress lines on `out`.
// Returns the exit status of a finished run (0); a condition the run cannot
// continue from is thrown as FatalError, after whatever was already written.
int run(const Args& args, std::ostream& out);

}  // namespace krinconv
