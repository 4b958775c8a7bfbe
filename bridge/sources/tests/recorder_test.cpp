// The embedded recorder bundle and the prelude that runs it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "bridge/sources/devtools/recorder.hpp"
#include "common/core/files.hpp"

namespace bridge::dom {
namespace {

namespace j = common::json;

const j::Uuid stream = *j::Uuid::parse("6f1c2a3b-4d5e-4f60-8a71-92b3c4d5e6f7");

TEST(RecorderPrelude, SetsTheGlobalsThenRunsTheBundleAndAnswersTrue) {
  const j::Value styles = *j::parse_json_value(R"({"https://a.test/b.css":"p{color:red}","https://a.test/a.css":""})");
  EXPECT_EQ(recorder_prelude(stream, styles, "stun:stun.test:3478", "(()=>{})();\n"),
            "window.__ovStream=\"6f1c2a3b-4d5e-4f60-8a71-92b3c4d5e6f7\";"
            "window.__ovStyles={\"https://a.test/a.css\":\"\",\"https://a.test/b.css\":\"p{color:red}\"};"
            "window.__ovVideo={stun:\"stun:stun.test:3478\"};(()=>{})();\n\n;true");
}

TEST(RecorderPrelude, WritesAnEmptyStunAsNullAndQuotesTextsAsJson) {
  EXPECT_EQ(recorder_prelude(stream, j::Value::object(), "", "B"),
            "window.__ovStream=\"6f1c2a3b-4d5e-4f60-8a71-92b3c4d5e6f7\";window.__ovStyles={};"
            "window.__ovVideo={stun:null};B\n;true");
  const j::Value styles = *j::parse_json_value(R"({"u":"a\"b</script>\n"})");
  const auto text = recorder_prelude(stream, styles, "stun:h\":1", "B");
  EXPECT_NE(text.find(R"(window.__ovStyles={"u":"a\"b</script>\n"};)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"(window.__ovVideo={stun:"stun:h\":1"};)"), std::string::npos) << text;
}

TEST(RecorderBundle, IsTheBuiltScriptByteForByte) {
  const auto built = common::files::read_capped(ORVELLA_RECORDER_BUNDLE_FILE, 1 << 24);
  ASSERT_TRUE(built.ok() && built->has_value());
  EXPECT_EQ(recorder_bundle(), **built);
  EXPECT_TRUE(recorder_bundle().starts_with("(()=>{"));
  EXPECT_TRUE(recorder_bundle().ends_with("})();\n"));
  EXPECT_EQ(recorder_prelude(stream, j::Value::object(), "").find(recorder_bundle()),
            std::string("window.__ovStream=\"6f1c2a3b-4d5e-4f60-8a71-92b3c4d5e6f7\";window.__ovStyles={};"
                        "window.__ovVideo={stun:null};")
                .size());
}

}  // namespace
}  // namespace bridge::dom
