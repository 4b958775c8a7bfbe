// Fuzzes the text parser and the record readers. Besides crashes and sanitizer
// reports it checks that what is written reads back to the same text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json/json.hpp"
#include "common/json/tests/records.hpp"

namespace j = common::json;

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

template <class T>
void records(std::string_view text, const common::Result<j::Value>& value) {
  auto from_text = j::from_text<T>(text);
  if (from_text.ok()) {
    const std::string written = j::to_text(*from_text);
    auto again = j::from_text<T>(written);
    require(again.ok() && j::to_text(*again) == written);
    require(value.ok());
  } else {
    const auto& message = from_text.error().message();
    require(message.find(" at line ") != std::string::npos);
  }
  if (value.ok()) {
    auto from_value = j::from_value<T>(*value);
    if (from_value.ok()) (void)j::write(j::to_value(*from_value));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = j::parse_json_value(text);
  if (value.ok()) {
    const std::string compact = j::write(*value);
    auto again = j::parse_json_value(compact);
    require(again.ok() && j::write(*again) == compact);
    auto pretty = j::parse_json_value(j::write_pretty(*value));
    require(pretty.ok() && j::write(*pretty) == compact);
  } else {
    require(value.error().message().find(" at line ") != std::string::npos);
  }
  records<jt::Focus>(text, value);
  records<jt::One<jt::Selection>>(text, value);
  records<jt::Options>(text, value);
  records<jt::Frame>(text, value);
  return 0;
}
