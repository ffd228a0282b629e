#pragma once
// FUZZ_CHECK: a property every fuzz entry asserts. A failure names the expression and its place
// and aborts, which libFuzzer reports as a crash (and saves the input) and which fails the corpus
// replay test as well.

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                                                                     \
    do {                                                                                                          \
        if (!(condition)) {                                                                                       \
            std::fprintf(stderr, "%s:%d: fuzz property failed: %s\n", __FILE__, __LINE__, #condition);            \
            std::abort();                                                                                         \
        }                                                                                                         \
    } while (false)
