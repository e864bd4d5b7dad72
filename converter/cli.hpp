#pragma once
// The command line of krinconv.
#include <expected>

#include "args.hpp"

namespace krinconv {

// Parses `argv`. On help or version the text is printed on standard output
// and the result is the exit status 0; on a refused command line the parser's
// message and a usage line go to standard error and the result is status 2.
std::expected<Args, int> parse_command_line(int argc, const char* const* argv);

}  // namespace krinconv
