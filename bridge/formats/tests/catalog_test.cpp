// The built-in catalog as golden texts, the names of common programs, the
// executable names looked for here, and the icon rules over PNG files written
// with libpng.
#include <gtest/gtest.h>
#include <png.h>

#include <regex>

#include "bridge/formats/application_icons.hpp"
#include "bridge/formats/applications.hpp"
#include "bridge/formats/tests/png_fixture.hpp"
#include "common/core/encodings.hpp"

namespace bridge {
namespace {

using png_fixture::corrupt_idat;
using png_fixture::padded;

TEST(Catalog, EntriesAreTheirGoldenTexts) {
  const auto entries = applications::formats::catalog();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].serialize(),
            R"~({"id":"workbuddy","title":"WorkBuddy","windowsExe":"WorkBuddy.exe",)~"
            R"~("signer":"(?:^|,\\s*)O=Tencent Technology \\(Shenzhen\\) Company Limited(?:,|$)",)~"
            R"~("packages":[],"macIds":["com.tencent.workbuddy.mac"],"macTeam":"FN2V63AD2J",)~"
            R"~("pinnedExecutable":null,"isolatedProfile":null})~");
  EXPECT_EQ(entries[1].serialize(),
            R"~({"id":"chatgpt","title":"ChatGPT","windowsExe":"ChatGPT.exe",)~"
            R"~("signer":"(?:^|,\\s*)O=\"?OpenAI OpCo, LLC\"?(?:,|$)",)~"
            R"~("packages":[{"name":"OpenAI.Codex","family":"OpenAI.Codex_2p2nqsd0c76g0"},)~"
            R"~({"name":"OpenAI.ChatGPT-Desktop","family":"OpenAI.ChatGPT-Desktop_2p2nqsd0c76g0"}],)~"
            R"~("macIds":["com.openai.codex","com.openai.chat"],"macTeam":"2DC432GLL2",)~"
            R"~("pinnedExecutable":null,"isolatedProfile":null})~");
  EXPECT_EQ(entries[2].serialize(),
            R"~({"id":"workbuddy-ai","title":"WorkBuddy AI","windowsExe":"WorkBuddyAI.exe",)~"
            R"~("signer":"(?:^|,\\s*)O=Tencent Technology \\(Shenzhen\\) Company Limited(?:,|$)",)~"
            R"~("packages":[],"macIds":[],"macTeam":"","pinnedExecutable":null,"isolatedProfile":null})~");
  EXPECT_EQ(applications::formats::catalog(), entries);  // built afresh, the same every time
}

TEST(Catalog, SignersMatchTheOrganisationAttributeOnly) {
  const auto entries = applications::formats::catalog();
  struct Case {
    std::size_t entry;
    const char* subject;
    bool matches;
  } cases[] = {
      {0, "O=Tencent Technology (Shenzhen) Company Limited", true},
      {0, "CN=Tencent, O=Tencent Technology (Shenzhen) Company Limited, C=CN", true},
      {0, "cn=x,o=tencent technology (shenzhen) company limited", true},  // letter case ignored
      {0, "CN=x, O=Tencent Technology (Shenzhen) Company Limited Evil, C=CN", false},
      {0, "CN=x, XO=Tencent Technology (Shenzhen) Company Limited", false},
      {0, "O=Tencent Technology Shenzhen Company Limited", false},  // the brackets are literal
      {1, R"(CN=OpenAI, O="OpenAI OpCo, LLC", C=US)", true},
      {1, "O=OpenAI OpCo, LLC", true},
      {1, "O=OpenAI OpCo, LLCX", false},
      {2, "O=Tencent Technology (Shenzhen) Company Limited", true},
  };
  for (const auto& c : cases) {
    const std::regex signer(entries[c.entry].signer, std::regex::ECMAScript | std::regex::icase);
    EXPECT_EQ(std::regex_search(c.subject, signer), c.matches) << c.entry << ": " << c.subject;
  }
}

TEST(KnownAppNames, NormalisedThenComparedExactly) {
  struct Case {
    std::string name;
    bool known;
  } cases[] = {
      {"  WeChat.EXE \t", true},
      {"wechat.exe.exe", false},
      {"MICROSOFT EDGE", true},
      {"microsoft Edge", true},
      {"Microsoft Edge Beta", false},
      {"Orvella", true},
      {"ORVELLA.exe", true},
      {"\u3000微信\u00a0", true},  // Unicode white space trimmed
      {"企业微信.Exe", true},
      {"文件资源管理器", true},
      {"   ", false},
      {"", false},
      {".exe", false},
      {"chromium", false},
      {"visual studio code", false},
      {"DINGTAL\u212a", false},  // KELVIN SIGN lowers to "k" only under Unicode rules
      {"Ｍail", false},
      {"mail", true},
  };
  for (const auto& c : cases) EXPECT_EQ(applications::formats::is_known_app_name(c.name), c.known) << c.name;
}

TEST(LinuxNames, FileNameStemAndLowerCaseStem) {
  struct Case {
    const char* windows_exe;
    std::vector<std::string> names;
  } cases[] = {
      {"ChatGPT.exe", {"ChatGPT.exe", "ChatGPT", "chatgpt"}},
      {"WorkBuddyAI.EXE", {"WorkBuddyAI.EXE", "WorkBuddyAI", "workbuddyai"}},
      {"a.exe.exe", {"a.exe.exe", "a.exe"}},
      {"Chromium.exe", {"Chromium.exe", "Chromium", "chromium"}},
      {"chromium", {"chromium"}},
  };
  for (const auto& c : cases) EXPECT_EQ(applications::formats::linux_names(c.windows_exe), c.names) << c.windows_exe;
}

// PNG files written by libpng.
std::string write_png(std::uint32_t side_w, std::uint32_t side_h, bool sixteen_bits = false) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = side_w;
  image.height = side_h;
  image.format = sixteen_bits ? PNG_FORMAT_LINEAR_RGB_ALPHA : PNG_FORMAT_RGBA;
  const std::size_t samples = std::size_t{side_w} * side_h * 4;
  std::vector<std::uint16_t> wide(samples);
  std::vector<std::uint8_t> narrow(samples);
  for (std::size_t i = 0; i < samples; ++i) {
    wide[i] = static_cast<std::uint16_t>(i * 977);
    narrow[i] = static_cast<std::uint8_t>(i * 31);
  }
  const void* pixels = sixteen_bits ? static_cast<const void*>(wide.data()) : narrow.data();
  png_alloc_size_t size = 0;
  EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, pixels, 0, nullptr));
  std::string png(size, '\0');
  EXPECT_TRUE(png_image_write_to_memory(&image, png.data(), &size, 0, pixels, 0, nullptr));
  png.resize(size);
  return png;
}

std::string url(std::string_view png) { return "data:image/png;base64," + common::encoding::base64_encode(png); }

stream_apps::Application app(std::string id) {
  stream_apps::Application a;
  a.id = std::move(id);
  a.title = a.id;
  return a;
}

std::string icon_list(const std::vector<std::pair<std::string, std::string>>& icons) {
  common::json::Value list = common::json::Value::array();
  for (const auto& [id, icon] : icons) list.push_back({{"id", id}, {"icon", icon}});
  return common::json::write(list);
}

TEST(ApplicationIcons, OnlyComplete32By32PngsWithinTheCapsAreAccepted) {
  const std::string good = url(write_png(32, 32));
  const std::string at_cap = url(padded(write_png(32, 32), 8192));
  const std::string over_cap = url(padded(write_png(32, 32), 8193));
  EXPECT_EQ(over_cap.size() - 22, 10924u);  // within the character cap: the byte cap refuses it
  const std::string thousand = url(padded(write_png(32, 32), 1000));  // ends in "=="
  std::string bad_padding = thousand;
  bad_padding.erase(bad_padding.find_last_not_of('=') + 1);  // padding left out
  const std::string png = write_png(32, 32);
  const std::string fake_header = url(png.substr(0, 33) + std::string(200, '\0'));  // no image data behind IHDR
  struct Case {
    std::string label, icon;
    bool accepted;
  } cases[] = {
      {"32x32 RGBA", good, true},
      {"8192 bytes", at_cap, true},
      {"8193 bytes", over_cap, false},
      {"16x16", url(write_png(16, 16)), false},
      {"48x48", url(write_png(48, 48)), false},
      {"32x16", url(write_png(32, 16)), false},
      {"16-bit", url(write_png(32, 32, true)), true},
      {"corrupt IDAT, 8-bit", url(corrupt_idat(write_png(32, 32))), false},
      {"corrupt IDAT, 16-bit", url(corrupt_idat(write_png(32, 32, true))), false},
      {"IDAT cut short", url(png.substr(0, png.size() - 40)), false},
      {"only a 32x32 header", fake_header, false},
      {"JPEG prefix", "data:image/jpeg;base64," + good.substr(22), false},
      {"upper-case prefix", "DATA:IMAGE/PNG;BASE64," + good.substr(22), false},
      {"prefix only", "data:image/png;base64,", false},
      {"short", "data:image/png", false},
      {"padding missing", bad_padding, false},
      {"white space in the payload", good.substr(0, 40) + "\n" + good.substr(40), false},
  };
  for (const auto& c : cases) EXPECT_EQ(application_icons::accept_icon(c.icon), c.accepted) << c.label;

  // Non-canonical padding: the unused low bits of the last symbol set.
  ASSERT_TRUE(application_icons::accept_icon(thousand));
  std::string lax = thousand;
  const auto last = lax.find_last_not_of('=');
  lax[last] = lax[last] == 'A' ? 'B' : static_cast<char>(lax[last] + 1);
  EXPECT_FALSE(application_icons::accept_icon(lax));
}

TEST(ApplicationIcons, OutputAppliesToTheFirstApplicationOfEachId) {
  const std::string a = url(write_png(32, 32));
  const std::string b = url(padded(write_png(32, 32), 1200));
  const std::string bad = url(write_png(16, 16));
  struct Case {
    std::string label;
    std::string output;
    std::vector<std::optional<std::string>> icons;  // of the applications x, y, x
  } cases[] = {
      {"one each", icon_list({{"x", a}, {"y", b}}), {a, b, std::nullopt}},
      {"byte-order marks and CRLF", "\xEF\xBB\xBF\xEF\xBB\xBF" + icon_list({{"y", a}}) + "\r\n", {"old", a, std::nullopt}},
      {"more icons than applications", icon_list({{"x", a}, {"y", a}, {"x", a}, {"y", a}}), {"old", std::nullopt, std::nullopt}},
      {"as many as applications", icon_list({{"x", a}, {"y", a}, {"z", a}}), {a, a, std::nullopt}},
      {"the later accepted one wins", icon_list({{"x", a}, {"x", b}}), {b, std::nullopt, std::nullopt}},
      {"a rejected one changes nothing", icon_list({{"x", a}, {"x", bad}}), {a, std::nullopt, std::nullopt}},
      {"an unknown id is dropped", icon_list({{"X", a}}), {"old", std::nullopt, std::nullopt}},
      {"not JSON", "[{", {"old", std::nullopt, std::nullopt}},
      {"not a list of icons", R"([{"id":"x"}])", {"old", std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    std::vector<stream_apps::Application> apps = {app("x"), app("y"), app("x")};
    apps[0].icon = "old";
    application_icons::decode_png_icon(apps, c.output);
    std::vector<std::optional<std::string>> got;
    for (const auto& x : apps) got.push_back(x.icon);
    EXPECT_EQ(got, c.icons) << c.label;
  }
}

}  // namespace
}  // namespace bridge
