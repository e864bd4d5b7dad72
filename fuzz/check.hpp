// A property a fuzz target relies on. A violation is reported through the
// sanitizer's report channel (the fuzzer may have closed stderr to silence
// the library's diagnostics) and aborts; the fuzzer keeps the input.
#pragma once

#include <sanitizer/common_interface_defs.h>

#include <cstdlib>

#define FUZZ_CHECK_TEXT(file, line, cond) file ":" #line ": check failed: " cond
#define FUZZ_CHECK_AT(file, line, cond) FUZZ_CHECK_TEXT(file, line, cond)

#define FUZZ_CHECK(cond)                                                                \
    do {                                                                                \
        if (!(cond)) {                                                                  \
            __sanitizer_report_error_summary(FUZZ_CHECK_AT(__FILE__, __LINE__, #cond)); \
            std::abort();                                                               \
        }                                                                               \
    } while (0)
