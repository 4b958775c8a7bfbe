#include "host/formats/links.hpp"

#include <gtest/gtest.h>

namespace {

using links::LinkMode;

TEST(InviteLinks, ShapesPerMode) {
  const std::string plain = "https://web.example/#/remote?connect=1&device=dev-1&password=pw";
  struct Case {
    std::string base;
    LinkMode mode;
    std::string expected;
  } cases[] = {
      {"https://web.example", LinkMode::none(), plain},
      {"https://web.example/", LinkMode::none(), plain},
      {"https://web.example///", LinkMode::none(), plain},
      {"https://web.example", LinkMode::screen(), plain + "&mode=screen"},
      {"https://web.example", LinkMode::app_named("My App"), plain + "&mode=app&app=My%20App"},
      {"https://web.example", LinkMode::app_named("文档"), plain + "&mode=app&app=%E6%96%87%E6%A1%A3"},
      {"https://web.example", LinkMode::app_named(" \u3000notepad.exe\t"), plain + "&mode=app&app=notepad.exe"},
      {"https://web.example", LinkMode::app_named(""), plain + "&mode=app&app="},
      {"https://web.example/app/", LinkMode::none(),
       "https://web.example/app/#/remote?connect=1&device=dev-1&password=pw"},
      {"", LinkMode::none(), "/#/remote?connect=1&device=dev-1&password=pw"},
      {"///", LinkMode::none(), "/#/remote?connect=1&device=dev-1&password=pw"},
      // The base is used as it is: no trimming, no encoding.
      {" https://a b", LinkMode::none(), " https://a b/#/remote?connect=1&device=dev-1&password=pw"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(links::invite_link(c.base, "dev-1", "pw", c.mode), c.expected) << c.base;
  }
  EXPECT_EQ(links::base_invite_link("https://web.example/", "dev-1", "pw"), plain);
}

TEST(InviteLinks, DeviceAndPasswordAreTrimmedAndEncoded) {
  EXPECT_EQ(links::base_invite_link("b", "  4f0c-AZaz09 \n", "\u00a0a@b&c#d+e=f/g h\u2003"),
            "b/#/remote?connect=1&device=4f0c-AZaz09&password=a%40b%26c%23d%2Be%3Df%2Fg%20h");
}

TEST(InviteLinks, EncodeComponent) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {" ", "%20"},
      {"%", "%25"},
      {"?&=#", "%3F%26%3D%23"},
      {std::string("\x00\x7f\xff", 3), "%00%7F%FF"},
      {"é", "%C3%A9"},
  };
  for (const auto& c : cases) EXPECT_EQ(links::encode_component(c.in), c.out) << c.in;
}

}  // namespace
