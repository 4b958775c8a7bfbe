// The JSON layer's own vector readers.
#include <gtest/gtest.h>

#include "common/json/tests/records.hpp"
#include "common/json/tests/vector_runner.hpp"

namespace {

namespace j = common::json;
namespace v = common::json::vectors;

const bool registered =
    v::register_reader("json::Value",
                       [](std::string_view in) -> common::Result<std::string> {
                         auto r = j::parse_json_value(in);
                         if (!r.ok()) return std::move(r).error();
                         return j::write(*r);
                       }) &&
    v::register_reader("json::Position", v::text_reader<jt::Position>()) &&
    v::register_reader("json::Focus", v::text_reader<jt::Focus>()) &&
    v::register_reader("json::FocusValue", v::value_reader<jt::Focus>()) &&
    v::register_reader("json::Frame", v::text_reader<jt::Frame>());

TEST(JsonVectors, DifferencesAreListed) {
  ASSERT_TRUE(registered);
  // The layer's own vectors have no JavaScript schema, hence no differences.
  for (const auto& name : v::differing_cases()) EXPECT_NE(name.rfind("json-", 0), 0u) << name;
}

}  // namespace
