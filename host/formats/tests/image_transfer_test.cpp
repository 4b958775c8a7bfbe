#include <gtest/gtest.h>

#include "host/formats/image_transfer.hpp"
#include "host/formats/tests/json_text.hpp"

namespace {

using namespace image_transfer;
using Control = ImageTransferClientControl;
using host_formats_test::outcome;

TEST(ImageTransfer, ControlValues) {
  auto start = Control::from_json(R"({"type":"start","id":"7","sessionId":"s","size":18446744073709551615,"mime":"image/png"})");
  ASSERT_TRUE(start.ok());
  EXPECT_EQ(std::get<Control::Start>(start->message),
            (Control::Start{"7", "s", 18446744073709551615ull, "image/png"}));
  auto finish = Control::from_json(R"({"id":"a","type":"finish"})");
  ASSERT_TRUE(finish.ok());
  EXPECT_EQ(std::get<Control::Finish>(finish->message), Control::Finish{"a"});
  auto cancel = Control::from_json(" {\"type\":\"cancel\",\"id\":\"b\",\"sessionId\":\"x\"}\n\t ");
  ASSERT_TRUE(cancel.ok());
  EXPECT_EQ(std::get<Control::Cancel>(cancel->message), Control::Cancel{"b"});
  auto positional = Control::from_json(R"(["start","7","s",5,"image/png"])");
  ASSERT_TRUE(positional.ok()) << positional.error().message();
  EXPECT_EQ(std::get<Control::Start>(positional->message), (Control::Start{"7", "s", 5, "image/png"}));
}

TEST(ImageTransfer, ControlOutcomes) {
  const std::string variants = "unknown variant `{}`, expected one of `start`, `finish`, `cancel`";
  auto unknown = [&](const char* v) {
    std::string s = variants;
    return s.replace(s.find("{}"), 2, v);
  };
  struct Case {
    std::string text;
    std::string prefix;  // the message without its position
  } cases[] = {
      {R"({"type":"start","id":"7","sessionId":"s","size":5})", "missing field `mime`"},
      {R"({"type":"start","id":"7","sessionId":"s","size":"5","mime":"m"})",
       "invalid type: string \"5\", expected u64"},
      {R"({"type":"start","id":"7","sessionId":"s","size":-5,"mime":"m"})",
       "invalid value: integer `-5`, expected u64"},
      {R"({"type":"start","id":"7","sessionId":"s","size":5.0,"mime":"m"})",
       "invalid type: floating point `5.0`, expected u64"},
      {R"({"type":"Start","id":"7"})", unknown("Start")},
      {R"({"type":"upload","id":"7"})", unknown("upload")},
      {R"({"id":"7"})", "missing field `type`"},
      {R"({"type":"finish","type":"finish","id":"7"})", "duplicate field `type`"},
      {R"({"type":"finish","id":"7","id":"8"})", "duplicate field `id`"},
      {R"("finish")", "invalid type: string \"finish\", expected internally tagged enum ImageTransferClientControl"},
      {R"(5)", "invalid type: integer `5`, expected internally tagged enum ImageTransferClientControl"},
      {R"(null)", "invalid type: null, expected internally tagged enum ImageTransferClientControl"},
      {R"({"type":"finish","id":"7"}{"type":"finish","id":"7"})", "trailing characters"},
      {R"([])", "missing field `type`"},
      {R"(["start","7","s",5])",
       "invalid length 3, expected struct variant ImageTransferClientControl::Start with 4 elements"},
      {R"(["finish"])", "invalid length 0, expected struct variant ImageTransferClientControl::Finish with 1 element"},
      {R"(["cancel"])", "invalid length 0, expected struct variant ImageTransferClientControl::Cancel with 1 element"},
      {R"(["finish","7","8"])", "invalid length 2, expected 1 element in sequence"},
  };
  for (const auto& c : cases) {
    const std::string got = outcome(Control::from_json(c.text));
    EXPECT_TRUE(got.starts_with(c.prefix + " at line 1 column ")) << c.text << "\n  got: " << got;
  }
}

TEST(ImageTransfer, HostEventsGolden) {
  using Event = ImageTransferHostEvent;
  EXPECT_EQ(Event::to_json({Event::Ready{"7"}}), R"({"type":"ready","id":"7"})");
  EXPECT_EQ(Event::to_json({Event::Uploaded{"7"}}), R"({"type":"uploaded","id":"7"})");
  EXPECT_EQ(Event::to_json({Event::Done{"a\"b"}}), R"({"type":"done","id":"a\"b"})");
  EXPECT_EQ(Event::to_json({Event::Error{std::nullopt, "图片数据超出声明大小"}}),
            R"({"type":"error","message":"图片数据超出声明大小"})");
  EXPECT_EQ(Event::to_json({Event::Error{"7", "too big\n"}}), R"({"type":"error","id":"7","message":"too big\n"})");
}

}  // namespace
