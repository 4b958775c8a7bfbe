#include "common/core/time.hpp"

#include <gtest/gtest.h>

namespace {

namespace t = common::time;
using namespace std::chrono;

t::SystemTime at(sys_days day, nanoseconds since_midnight) { return t::SystemTime{day} + since_midnight; }

TEST(Time, Rfc3339UsesTheFewestFractionDigitsThatAreExact) {
  const sys_days day = 2024y / February / 29;
  struct Case {
    nanoseconds offset;
    const char* text;
  };
  const Case cases[] = {
      {hours{13} + minutes{5} + seconds{9}, "2024-02-29T13:05:09+00:00"},
      {milliseconds{120}, "2024-02-29T00:00:00.120+00:00"},
      {milliseconds{1}, "2024-02-29T00:00:00.001+00:00"},
      {microseconds{1500}, "2024-02-29T00:00:00.001500+00:00"},
      {nanoseconds{1}, "2024-02-29T00:00:00.000000001+00:00"},
      {nanoseconds{999'999'999} + hours{23} + minutes{59} + seconds{59}, "2024-02-29T23:59:59.999999999+00:00"},
  };
  for (const auto& c : cases) {
    const auto when = at(day, c.offset);
    EXPECT_EQ(t::rfc3339_utc(when), c.text);
    auto back = t::parse_rfc3339(c.text);
    ASSERT_TRUE(back.ok()) << c.text;
    EXPECT_EQ(*back, when);
  }
  EXPECT_EQ(t::rfc3339_utc(t::SystemTime{}), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(t::rfc3339_utc(t::SystemTime{} - milliseconds{1}), "1969-12-31T23:59:59.999+00:00");
}

TEST(Time, MillisecondsSince1970) {
  EXPECT_EQ(t::unix_ms(t::SystemTime{sys_days{2001y / September / 9}} + hours{1} + minutes{46} + seconds{40} +
                       microseconds{999}),
            1'000'000'000'000);
  EXPECT_EQ(t::unix_ms(t::SystemTime{} - nanoseconds{1}), -1);  // rounds down
  const auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  const auto now = t::now_ms();
  const auto after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

TEST(Time, ParsesOffsetsAndRefusesMalformedText) {
  const auto base = t::SystemTime{sys_days{2024y / January / 1}} + hours{12};
  struct Case {
    const char* text;
    t::SystemTime expected;
  };
  const Case accepted[] = {
      {"2024-01-01T12:00:00Z", base},
      {"2024-01-01t12:00:00z", base},
      {"2024-01-01T14:30:00+02:30", base},
      {"2024-01-01T07:00:00-05:00", base},
      {"2024-01-01T12:00:00.5Z", base + milliseconds{500}},
      {"2024-01-01T12:00:00.1234567891Z", base + nanoseconds{123'456'789}},
      {"2016-12-31T23:59:60Z", t::SystemTime{sys_days{2017y / January / 1}}},
  };
  for (const auto& c : accepted) {
    auto r = t::parse_rfc3339(c.text);
    ASSERT_TRUE(r.ok()) << c.text;
    EXPECT_EQ(*r, c.expected) << c.text;
  }
  const char* refused[] = {
      "",
      "2024-01-01",
      "2024-01-01T12:00:00",        // no offset
      "2024-01-01 12:00:00Z",       // blank separator
      "2024-01-01T12:00:00.Z",      // empty fraction
      "2024-01-01T12:00:00+0200",   // offset without colon
      "2024-01-01T12:00:00+24:00",
      "2024-01-01T12:00:00Z ",      // trailing text
      "2023-02-29T00:00:00Z",       // not a leap year
      "2024-13-01T00:00:00Z",
      "2024-01-32T00:00:00Z",
      "2024-01-01T24:00:00Z",
      "2024-01-01T12:60:00Z",
      "2024-1-01T12:00:00Z",
      "+2024-01-01T12:00:00Z",
      "9999-01-01T00:00:00Z",       // beyond what the clock type holds
  };
  for (const char* text : refused) EXPECT_FALSE(t::parse_rfc3339(text).ok()) << text;
}

}  // namespace
