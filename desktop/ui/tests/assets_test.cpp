#include "desktop/ui/assets.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

std::string read(const std::string& name) {
  std::ifstream in(std::string(ORVELLA_UI_DIR) + "/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(PanelAssets, EveryFileIsStoredAndServedAsItIs) {
  const std::pair<const char*, const char*> files[] = {
      {"index.html", "text/html"}, {"panel.css", "text/css"}, {"panel.js", "text/javascript"}, {"mark.png", "image/png"}};
  for (const auto& [name, mime] : files) {
    SCOPED_TRACE(name);
    auto a = desktop::ui::asset(std::string("/") + name);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->mime, mime);
    EXPECT_EQ(a->bytes, read(name));
  }
  EXPECT_FALSE(desktop::ui::asset("index.html"));
  EXPECT_FALSE(desktop::ui::asset("/../CMakeLists.txt"));
  EXPECT_FALSE(desktop::ui::asset("/"));
}

TEST(PanelAssets, ThePolicyCarriesTheScriptHash) {
  const auto policy = desktop::ui::content_security_policy("http://ipc.localhost");
  EXPECT_EQ(policy.rfind("default-src 'self'; script-src 'self' 'sha256-", 0), 0u);
  EXPECT_NE(policy.find("; style-src 'self'; img-src 'self' asset: data:; connect-src ipc: http://ipc.localhost; "
                        "object-src 'none'; base-uri 'none'; frame-src 'none'; form-action 'none'"),
            std::string::npos);
  EXPECT_EQ(std::string(desktop::ui::generated::kScriptHash).size(), std::string("'sha256-'").size() + 44);
}

}  // namespace
