#include "host/formats/window_target.hpp"

#include <gtest/gtest.h>

namespace {

using message_channel::RemoteWindowSelectRequestData;

RemoteWindowSelectRequestData pin_id(std::string id) {
  RemoteWindowSelectRequestData r;
  r.pin = true;
  r.id = std::move(id);
  return r;
}

TEST(PinRequest, WindowIdShapes) {
  struct Case {
    const char* id;
    bool accepted;
  } cases[] = {
      {"window:132456:0", true},
      {"window:+132456:0", true},
      {"window:007:0", true},
      {"window:1:0", true},
      {"window:18446744073709551615:0", true},
      {"window:18446744073709551616:0", false},
      {"window:99999999999999999999:0", false},
      {"window:0:0", false},
      {"window:000:0", false},
      {"window::0", false},
      {"window:+:0", false},
      {"window:-5:0", false},
      {"window:++5:0", false},
      {"window: 5:0", false},
      {"window:12:3:0", false},
      {"window:12", false},
      {"window:12:1", false},
      {"Window:12:0", false},
      {"screen:0:0", false},
      {"", false},
  };
  for (const auto& c : cases) {
    const auto result = window_target::check_pin_request(pin_id(c.id));
    EXPECT_EQ(result.ok(), c.accepted) << c.id;
    if (!result.ok()) {
      EXPECT_EQ(result.error().message(), "固定窗口请求必须只指定窗口 ID");
    }
  }
}

TEST(PinRequest, NothingButTheIdMayBeGiven) {
  RemoteWindowSelectRequestData missing_id;
  missing_id.pin = true;
  EXPECT_FALSE(window_target::check_pin_request(missing_id).ok());

  auto with_token = pin_id("window:132456:0");
  with_token.resume_token = "";
  auto with_mode = pin_id("window:132456:0");
  with_mode.mode = "app";
  auto with_app = pin_id("window:132456:0");
  with_app.app = "";
  for (const auto& r : {with_token, with_mode, with_app}) {
    const auto result = window_target::check_pin_request(r);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), "固定窗口请求必须只指定窗口 ID");
  }
}

TEST(PinRequest, UnpinnedRequestsAreAlwaysAccepted) {
  RemoteWindowSelectRequestData r;
  EXPECT_TRUE(window_target::check_pin_request(r).ok());
  r.id = "window:0:0";
  r.resume_token = "x";
  r.mode = "";
  r.app = "y";
  EXPECT_TRUE(window_target::check_pin_request(r).ok());
}

}  // namespace
