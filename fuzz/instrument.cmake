# Instrumentation for the fuzz build, applied to every target that follows:
# coverage for libFuzzer, and AddressSanitizer with UndefinedBehaviorSanitizer
# so that a fault stops the run at the faulty access.
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "ORVEX_FUZZ needs clang (libFuzzer); configure with -DCMAKE_CXX_COMPILER=clang++-19")
endif()
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                    -fno-omit-frame-pointer -g)
add_link_options(-fsanitize=address,undefined)
