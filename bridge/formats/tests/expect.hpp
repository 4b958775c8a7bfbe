// Shared helpers of the record tests: a table row is an input and the exact
// sentence its read gives (empty when it reads).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/core/error.hpp"
#include "common/json/json.hpp"

namespace bridge::records_test {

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

// For the object `happy` (which must read): leaving out each of `required` is
// the missing-member error naming it, and null for each of `not_null` is the
// null invalid-type error.
template <class Read>
void check_members(const std::string& happy, const std::vector<std::string>& required,
                   const std::vector<std::string>& not_null, Read read) {
  SCOPED_TRACE(happy);
  ASSERT_EQ(error_of(read(happy)), "");
  const common::json::Value object = common::json::parse_json_value(happy).value();
  for (const auto& name : required) {
    common::json::Value without = object;
    ASSERT_EQ(without.erase(name), 1u) << name;
    EXPECT_TRUE(error_of(read(common::json::write(without))).starts_with("missing field `" + name + "` at line 1"))
        << name << ": " << error_of(read(common::json::write(without)));
  }
  for (const auto& name : not_null) {
    common::json::Value nulled = object;
    nulled[name] = nullptr;
    EXPECT_TRUE(error_of(read(common::json::write(nulled))).starts_with("invalid type: null, expected "))
        << name << ": " << error_of(read(common::json::write(nulled)));
  }
}

}  // namespace bridge::records_test
