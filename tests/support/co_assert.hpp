// ASSERT_* for coroutine test bodies: reports and leaves the coroutine.
#pragma once

#include <gtest/gtest.h>

#define CO_ASSERT(cond)                            \
  do {                                             \
    if (!(cond)) {                                 \
      ADD_FAILURE() << "assertion failed: " #cond; \
      co_return;                                   \
    }                                              \
  } while (0)
