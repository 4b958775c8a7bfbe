// Shared helpers of the record tests: a table row is an input and the exact
// sentence its read gives (empty when it reads).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "common/core/error.hpp"

namespace records_test {

struct Row {
  std::string input;
  std::string error;  // empty: the input reads
};

// The sentence of a failed read, or "" when it read.
template <class T>
std::string error_of(const common::Result<T>& r) {
  return r.ok() ? std::string() : r.error().message();
}

// Runs `read` over every row and checks the outcome.
template <class Read>
void check_rows(const std::vector<Row>& rows, Read read) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.input);
    EXPECT_EQ(error_of(read(row.input)), row.error);
  }
}

}  // namespace records_test
