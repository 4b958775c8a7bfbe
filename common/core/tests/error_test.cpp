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

TEST(Error, KindSurvivesContextAndCauses) {
  using common::ErrorKind;
  struct Case {
    const char* name;
    Error error;
    ErrorKind kind;
    const char* chain;
  };
  const Error timed_out(ErrorKind::timed_out, "read timed out");
  auto moved = [](Error e) { return std::move(e).context("outer"); };
  const Case cases[] = {
      {"plain", Error("boom"), ErrorKind::none, "boom"},
      {"made with a kind", common::fail(ErrorKind::too_large, "too large"), ErrorKind::too_large, "too large"},
      {"context of a copy", timed_out.context("outer"), ErrorKind::timed_out, "outer: read timed out"},
      {"context of a temporary", moved(Error(ErrorKind::ended, "stream ended")), ErrorKind::ended,
       "outer: stream ended"},
      {"two contexts and a cause",
       Error(ErrorKind::aborted, "task aborted").caused_by("deep").context("middle").context("top"),
       ErrorKind::aborted, "top: middle: task aborted: deep"},
      {"kind set afterwards", Error("late").with_kind(ErrorKind::timed_out), ErrorKind::timed_out, "late"},
      {"kind cleared", Error(ErrorKind::ended, "x").with_kind(ErrorKind::none), ErrorKind::none, "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.chain(), c.chain);  // the texts do not change with the kind
  }
  // The kind is part of the value: the same texts with another kind are another error.
  EXPECT_NE(Error(ErrorKind::timed_out, "x"), Error("x"));
  EXPECT_EQ(timed_out, Error(ErrorKind::timed_out, "read timed out"));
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
