// The narrow JSON headers stay narrow: a file that declares records or passes
// values around does not compile nlohmann/json.hpp.
#include "common/json/describe.hpp"
#include "common/json/reader.hpp"
#include "common/json/value_fwd.hpp"
#include "common/json/writer.hpp"

#ifdef INCLUDE_NLOHMANN_JSON_HPP_
#error "a narrow JSON header includes nlohmann/json.hpp"
#endif

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <type_traits>

namespace light {

struct Entry {
  std::string name;
  std::optional<std::string> note;
};
constexpr auto describe(common::json::For<Entry>) {
  using namespace common::json;
  return record<Entry>("Entry", required("name", &Entry::name), optional("note", &Entry::note)).skip_unknown();
}

// The value type can be named (declared, not defined) without the full library.
static_assert(std::is_same_v<common::json::Value, nlohmann::json>);

}  // namespace light

namespace {

TEST(JsonLightHeaders, DescriptorsAreConstantData) {
  constexpr auto d = describe(common::json::For<light::Entry>{});
  static_assert(d.kind == common::json::DescriptorKind::record);
  static_assert(std::tuple_size_v<decltype(d.fields)> == 2);
  EXPECT_EQ(d.name, "Entry");
  EXPECT_TRUE(d.skip_unknown_members);
  EXPECT_EQ(std::get<1>(d.fields).kind, common::json::FieldKind::optional);
}

TEST(JsonLightHeaders, WriterNeedsNoValue) {
  std::string out;
  common::json::Writer w(out);
  w.begin_object();
  w.key("id");
  w.unsigned_integer(3);
  w.key("tags");
  w.begin_array();
  w.string("a\"b");
  w.end_array();
  w.end_object();
  EXPECT_EQ(out, R"({"id":3,"tags":["a\"b"]})");
}

TEST(JsonLightHeaders, PullReaderNeedsNoValue) {
  common::json::TextReader reader(R"({"type":2})");
  ASSERT_TRUE(reader.begin_object().ok());
  auto key = reader.next_key();
  ASSERT_TRUE(key.ok() && *key);
  EXPECT_EQ(**key, "type");
  auto n = reader.read_number();
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n->u, 2u);
}

}  // namespace
