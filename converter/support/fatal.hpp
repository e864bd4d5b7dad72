#pragma once
// A condition the run cannot continue from. Stages throw it; `main` prints
// the message on standard error and ends the process with status 101.
#include <stdexcept>
#include <string>

namespace krinconv {

class FatalError : public std::runtime_error {
public:
    explicit FatalError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace krinconv
