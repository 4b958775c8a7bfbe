#include "common/core/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

using common::Error;
using common::Result;

TEST(Error, ReportFormats) {
  struct Case {
    Error error;
    const char* expected;
  };
  const Case cases[] = {
      {Error("boom"), "Error: boom"},
      {Error("inner").context("outer"), "Error: outer\n\nCaused by:\n    inner"},
      {Error("deepest").context("middle").context("top"),
       "Error: top\n\nCaused by:\n    0: middle\n    1: deepest"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.report(), c.expected);
}

TEST(Error, ChainJoinsCauses) {
  auto e = Error("a").caused_by("b").caused_by("c");
  EXPECT_EQ(e.chain(), "a: b: c");
  EXPECT_EQ(e.causes().size(), 2u);
}

TEST(Error, OsErrorTexts) {
  EXPECT_EQ(common::os_error_reason(ENOENT), "No such file or directory");
  EXPECT_EQ(common::os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(common::os_error(EACCES).message(), "Permission denied (os error 13)");
}

Result<int> parse_positive(int v) {
  if (v <= 0) return common::fail("not positive");
  return v;
}

Result<int> doubled(int v) {
  ORVELLA_TRY(parse_positive(v));
  return v * 2;
}

TEST(Result, ValueAndErrorPaths) {
  auto good = doubled(4);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 8);
  auto bad = doubled(-1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "not positive");
  EXPECT_EQ(bad.value_or(7), 7);
  Result<void> v = common::ok();
  EXPECT_TRUE(v.ok());
  Result<std::string> s = std::string("x");
  EXPECT_EQ(s->size(), 1u);
}

}  // namespace
