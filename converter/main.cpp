// krinconv: STL meshes (binary or text) in, one .krin geometry file out.
#include <iostream>
#include <new>

#include "command_line.hpp"
#include "run.hpp"
#include "support/fatal.hpp"
#include "support/huge_pages.hpp"

namespace {

// Frozen: exit status 101 for a fatal error, relied on by scripts and orvex-nodes.
constexpr int fatal_status = 101;

int fail(const char* message) {
    std::cout.flush();
    std::cerr << message << std::endl;
    return fatal_status;
}

}  // namespace

int main(int argc, char** argv) {
    krinconv::reuse_freed_memory();
    try {
        const auto args = krinconv::parse_command_line(argc, argv);
        if (!args) return args.error();
        return krinconv::run(*args, std::cout, std::cerr);
    } catch (const krinconv::FatalError& error) {
        return fail(error.what());
    } catch (const std::bad_alloc&) {
        return fail("Out of memory");
    } catch (const std::exception& error) {
        return fail(error.what());
    }
}
