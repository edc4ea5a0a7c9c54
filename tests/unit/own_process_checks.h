// Checks for a test body that runs in a process of its own (it sets process-wide state,
// or forks): gtest's assertions do not reach the parent from there, so each failed check
// is printed and counted in a local `int failures`, which the body returns as its exit
// status.
#pragma once

#include <cstdio>

#define CHECK(condition)                                \
  do {                                                  \
    if (!(condition)) {                                 \
      std::fprintf(stderr, "failed: %s\n", #condition); \
      failures += 1;                                    \
    }                                                   \
  } while (false)
