#pragma once
// A broken invariant ends the run like a crash, so libFuzzer keeps the input that caused it.
#include <cstdio>
#include <cstdlib>

#define QEL_FUZZ_CHECK(condition)                                                                  \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                          \
        }                                                                                          \
    } while (false)
