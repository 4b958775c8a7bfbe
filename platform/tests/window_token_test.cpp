#include "platform/window_token.hpp"

#include <gtest/gtest.h>

#include "common/core/encodings.hpp"

namespace {

using window_token::WindowResumeTokenPayload;

std::string token_of(std::string_view json) {
  return "tnwin:" + common::encoding::base64url_encode(json);
}

WindowResumeTokenPayload primary_screen() {
  WindowResumeTokenPayload p;
  p.kind = "screen";
  p.id = "screen:0:0";
  p.title = "整个屏幕（主显示器）";
  return p;
}

TEST(WindowToken, PayloadJson) {
  EXPECT_EQ(window_token::payload_json(primary_screen()),
            R"({"kind":"screen","id":"screen:0:0","title":"整个屏幕（主显示器）"})");

  WindowResumeTokenPayload w;
  w.kind = "window";
  w.id = "window:1234:0";
  w.app_name = "Editor";
  w.executable_name = "editor.exe";
  w.pid = 4242;
  EXPECT_EQ(window_token::payload_json(w),
            R"({"kind":"window","id":"window:1234:0","appName":"Editor","executableName":"editor.exe","pid":4242})");

  WindowResumeTokenPayload escapes;
  escapes.kind = "window";
  escapes.id = "a\"b\\c/d";
  escapes.title = std::string("\b\t\n\f\r\x01\x1f\x7f", 8);
  EXPECT_EQ(window_token::payload_json(escapes),
            "{\"kind\":\"window\",\"id\":\"a\\\"b\\\\c/d\",\"title\":\"\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\"}");
}

TEST(WindowToken, EncodeIsPrefixedUnpaddedBase64url) {
  const std::string token = window_token::encode(primary_screen());
  EXPECT_EQ(token, token_of(window_token::payload_json(primary_screen())));
  EXPECT_TRUE(token.starts_with("tnwin:"));
  EXPECT_EQ(token.find_first_of("=+/", 6), std::string::npos);

  // Base64 group arithmetic: 3n bytes -> 4n symbols, 3n+1 -> 4n+2, 3n+2 -> 4n+3.
  for (std::size_t title_len = 0; title_len < 6; ++title_len) {
    WindowResumeTokenPayload p;
    p.kind = "window";
    p.id = "window:1:0";
    p.title = std::string(title_len, 'x');
    const std::size_t json_len = window_token::payload_json(p).size();
    const std::size_t symbols = window_token::encode(p).size() - 6;
    EXPECT_EQ(symbols, json_len / 3 * 4 + (json_len % 3 == 0 ? 0 : json_len % 3 + 1)) << json_len;
  }
}

TEST(WindowToken, RoundTrip) {
  WindowResumeTokenPayload full;
  full.kind = "window";
  full.id = "window:99:0";
  full.title = "Ünïcödé \"quoted\" \\ \n";
  full.app_name = "";
  full.executable_name = "x.exe";
  full.pid = 4294967295u;
  for (const auto& p : {primary_screen(), full}) {
    const auto back = window_token::decode(window_token::encode(p));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, p);
  }
  const auto screen = window_token::decode(window_token::encode(primary_screen()));
  ASSERT_TRUE(screen);
  EXPECT_FALSE(screen->app_name || screen->executable_name || screen->pid);
}

TEST(WindowToken, DecodeAccepts) {
  struct Case {
    const char* json;
    WindowResumeTokenPayload expected;
  } cases[] = {
      {R"({"kind":"window","id":"w","extra":[1,{"a":null}]})", {"window", "w", {}, {}, {}, {}}},
      {R"({"kind":"window","id":"w","title":null,"appName":null,"executableName":null,"pid":null})",
       {"window", "w", {}, {}, {}, {}}},
      {R"({"kind":"window","id":"w","pid":0})", {"window", "w", {}, {}, {}, 0u}},
      {R"({"pid":7,"id":"w","kind":"k"})", {"k", "w", {}, {}, {}, 7u}},
      {" \n{\"kind\":\"k\",\"id\":\"i\"}\t\r\n ", {"k", "i", {}, {}, {}, {}}},
      {R"(["k","i","t","a","e",5])", {"k", "i", "t", "a", "e", 5u}},
      {R"(["k","i",null,null,null,null])", {"k", "i", {}, {}, {}, {}}},
  };
  for (const auto& c : cases) {
    const auto got = window_token::decode(token_of(c.json));
    ASSERT_TRUE(got.has_value()) << c.json;
    EXPECT_EQ(*got, c.expected) << c.json;
  }
}

TEST(WindowToken, DecodeRefuses) {
  const std::string good = window_token::encode(primary_screen());
  const std::string good_body = good.substr(6);
  std::vector<std::string> tokens = {
      "",
      "tnwin",
      "tnwin:",
      "TNWIN:" + good_body,
      " " + good,
      good + " ",
      good + "=",
      good + "==",
      "tnwin:" + good_body.substr(0, good_body.size() - 1) + "+",
      "tnwin:" + good_body.substr(0, good_body.size() - 1) + "/",
      "tnwin:" + good_body + "A",  // leaves a single symbol at the end
  };
  // Non-canonical trailing bits: "{}" is e30 in base64url; e31 decodes to the same bytes.
  ASSERT_EQ(token_of("{}"), "tnwin:e30");
  tokens.push_back("tnwin:e31");
  for (const char* json : {
           R"({"kind":"window"})",
           R"({"kind":5,"id":"w"})",
           R"({"kind":"window","id":"w","pid":-1})",
           R"({"kind":"window","id":"w","pid":4294967296})",
           R"({"kind":"window","id":"w","pid":1.0})",
           R"({"kind":"window","id":"w","pid":"1"})",
           R"({"kind":"window","kind":"screen","id":"w"})",
           R"({"kind":"window","id":"w"} {})",
           R"({"kind":"window","id":"w"}x)",
           R"({"kind":"window","id":"w","title":5})",
           R"({"kind":null,"id":"w"})",
           R"(["k"])",
           R"(["k","i"])",
           R"(["k","i","t","a","e",5,6])",
           R"("tnwin")",
           R"(null)",
           R"({"kind":"window","id":"w")",
           "{\"kind\":\"\xff\",\"id\":\"w\"}",  // not UTF-8
       })
    tokens.push_back(token_of(json));
  for (const auto& t : tokens) EXPECT_FALSE(window_token::decode(t).has_value()) << t;
}

}  // namespace
