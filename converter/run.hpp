#pragma once
// One conversion run, from parsed arguments to the written .krin file.
#include <iosfwd>
#include <system_error>

#include "args.hpp"

namespace krinconv {

// Runs every step after parsing and prints the progress lines on `out`.
// Returns the exit status of a finished run (0); a condition the run cannot
// continue from is thrown as FatalError, after whatever was already written.
int run(const Args& args, std::ostream& out);

// Copies every gathered input into the folder `{output}.stls`, created with
// its ancestors when missing. Returns the first failure; copies made before
// it stay. Gathering errors are thrown as FatalError.
std::error_code copy_stls(const Args& args);

}  // namespace krinconv
