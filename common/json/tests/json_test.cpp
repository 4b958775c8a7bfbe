#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json/json.hpp"
#include "common/json/members.hpp"
#include "common/json/reader.hpp"
#include "common/json/tests/records.hpp"

namespace {

namespace j = common::json;
using namespace jt;

// The written record, or "error: " and the message.
template <class T>
std::string via_text(std::string_view in) {
  auto r = j::from_text<T>(in);
  return r.ok() ? j::to_text(*r) : "error: " + r.error().message();
}
template <class T>
std::string via_value(std::string_view in) {
  auto v = j::parse_json_value(in);
  if (!v.ok()) return "error: " + v.error().message();
  auto r = j::from_value<T>(std::move(*v));  // the consuming entry; the vectors use the other
  return r.ok() ? j::to_text(*r) : "error: " + r.error().message();
}
std::string parsed(std::string_view in) {
  auto v = j::parse_json_value(in);
  return v.ok() ? j::write(*v) : "error: " + v.error().message();
}

struct Case {
  std::string input;
  std::string text;   // via the text entry
  std::string value;  // via the generic entry ("" = same as text without position)
};

std::string strip_position(std::string s) {
  const auto at = s.rfind(" at line ");
  if (s.rfind("error: ", 0) == 0 && at != std::string::npos) s.erase(at);
  return s;
}

template <class T>
void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(via_text<T>(c.input), c.text);
    EXPECT_EQ(via_value<T>(c.input), c.value.empty() ? strip_position(c.text) : c.value);
  }
}

TEST(JsonSyntax, ErrorTexts) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "error: EOF while parsing a value at line 1 column 0"},
      {" \n\t\r", "error: EOF while parsing a value at line 2 column 2"},
      {"[1,2", "error: EOF while parsing a list at line 1 column 4"},
      {"[1,", "error: EOF while parsing a value at line 1 column 3"},
      {"{\"a\":1", "error: EOF while parsing an object at line 1 column 6"},
      {"{\"a\"", "error: EOF while parsing an object at line 1 column 4"},
      {"\"abc", "error: EOF while parsing a string at line 1 column 4"},
      {"\"\\u12", "error: EOF while parsing a string at line 1 column 5"},
      {"{\"a\" 1}", "error: expected `:` at line 1 column 6"},
      {"[1 2]", "error: expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "error: expected `,` or `}` at line 1 column 8"},
      {"tru", "error: EOF while parsing a value at line 1 column 3"},
      {"trux", "error: expected ident at line 1 column 4"},
      {"nul1", "error: expected ident at line 1 column 4"},
      {"x", "error: expected value at line 1 column 1"},
      {"[1,}", "error: expected value at line 1 column 4"},
      {"\"\\x\"", "error: invalid escape at line 1 column 3"},
      {"\"\\u12x4\"", "error: invalid escape at line 1 column 6"},
      {"-", "error: invalid number at line 1 column 1"},
      {"-x", "error: invalid number at line 1 column 2"},
      {"01", "error: invalid number at line 1 column 2"},
      {"1.x", "error: invalid number at line 1 column 3"},
      {"1e+", "error: EOF while parsing a value at line 1 column 3"},
      {"1e400", "error: number out of range at line 1 column 5"},
      {"-1e400", "error: number out of range at line 1 column 6"},
      {"\"\\uDC00\"", "error: lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800\\u0041\"", "error: lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\uD800x\"", "error: unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\n\"", "error: unexpected end of hex escape at line 1 column 9"},
      {"\"\xff\"", "error: invalid unicode code point at line 1 column 2"},
      {"\"\xc3\"", "error: invalid unicode code point at line 1 column 3"},
      {"\"\xed\xa0\x80\"", "error: invalid unicode code point at line 1 column 4"},  // a surrogate in UTF-8
      {"\"\xc0\xaf\"", "error: invalid unicode code point at line 1 column 2"},      // overlong
      {"\"a\x01\"", "error: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"{1:2}", "error: key must be a string at line 1 column 2"},
      {"[1,]", "error: trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "error: trailing comma at line 1 column 8"},
      {"[\n1,\n]", "error: trailing comma at line 3 column 1"},
      {"1 2", "error: trailing characters at line 1 column 3"},
      {"{} {}", "error: trailing characters at line 1 column 4"},
      {" [1] \n", "[1]"},
      {"\"\\ud83d\\ude00 \\u00e9\\/\"", "\"\xf0\x9f\x98\x80 \xc3\xa9/\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(parsed(in), out) << in;
}

TEST(JsonSyntax, DepthLimit) {
  const auto nest = [](int n, char open, char close) { return std::string(n, open) + std::string(n, close); };
  EXPECT_EQ(parsed(nest(127, '[', ']')), nest(127, '[', ']'));
  EXPECT_EQ(parsed(nest(128, '[', ']')), "error: recursion limit exceeded at line 1 column 128");
  std::string objects;
  for (int i = 0; i < 127; ++i) objects += "{\"a\":";
  EXPECT_EQ(parsed(objects + "1" + std::string(127, '}')).substr(0, 6), "{\"a\":{");
  EXPECT_EQ(parsed(objects + "[]" + std::string(127, '}')).substr(0, 37),
            "error: recursion limit exceeded at li");
  // A record's own level counts: the member value may open 126 more.
  EXPECT_EQ(via_text<One<j::Value>>("{\"v\":" + nest(126, '[', ']') + "}").substr(0, 8), "{\"v\":[[[");
  EXPECT_EQ(via_text<One<j::Value>>("{\"v\":" + nest(127, '[', ']') + "}"),
            "error: recursion limit exceeded at line 1 column 132");
  EXPECT_EQ(via_text<One<std::vector<j::Value>>>("{\"v\":[" + nest(126, '[', ']') + "]}"),
            "error: recursion limit exceeded at line 1 column 132");
}

TEST(JsonNumbers, ClassesAndOutput) {
  const std::pair<std::string, std::string> cases[] = {
      {"0", "0"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "1.8446744073709552e19"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"-9223372036854775809", "-9.223372036854776e18"},
      {"-0", "-0.0"},
      {"1.0", "1.0"},
      {"1e2", "100.0"},
      {"1E-7", "1e-7"},
      {"0.00001", "0.00001"},
      {"1.5e-7", "1.5e-7"},
      {"123456789012345680000", "1.2345678901234568e20"},
      {"1e16", "1e16"},
      {"1234567890123456.0", "1234567890123456.0"},
      {"3.14159", "3.14159"},
      {"1e-400", "0.0"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(parsed(in), out) << in;
  auto v = j::parse_json_value("[5,-5,5.0]");
  ASSERT_TRUE(v.ok());
  EXPECT_TRUE((*v)[0].is_number_unsigned());
  EXPECT_TRUE((*v)[1].is_number_integer() && !(*v)[1].is_number_unsigned());
  EXPECT_TRUE((*v)[2].is_number_float());
}

TEST(JsonScalars, UnsignedAndSigned) {
  check<One<std::uint32_t>>({
      {R"({"v":4294967295})", R"({"v":4294967295})"},
      {R"({"v":4294967296})", "error: invalid value: integer `4294967296`, expected u32 at line 1 column 15"},
      {R"({"v":-1})", "error: invalid value: integer `-1`, expected u32 at line 1 column 7"},
      {R"({"v":1.0})", "error: invalid type: floating point `1.0`, expected u32 at line 1 column 8"},
      {R"({"v":1e3})", "error: invalid type: floating point `1000.0`, expected u32 at line 1 column 8"},
      {R"({"v":"5"})", "error: invalid type: string \"5\", expected u32 at line 1 column 8"},
      {R"({"v":null})", "error: invalid type: null, expected u32 at line 1 column 9"},
      {R"({"v":true})", "error: invalid type: boolean `true`, expected u32 at line 1 column 9"},
      {R"({"v":[]})", "error: invalid type: sequence, expected u32 at line 1 column 6"},
      {R"({"v":{}})", "error: invalid type: map, expected u32 at line 1 column 6"},
  });
  check<One<std::uint8_t>>({{R"({"v":256})", "error: invalid value: integer `256`, expected u8 at line 1 column 8"}});
  check<One<std::uint16_t>>({{R"({"v":65536})", "error: invalid value: integer `65536`, expected u16 at line 1 column 10"}});
  check<One<std::uint64_t>>({
      {R"({"v":18446744073709551615})", R"({"v":18446744073709551615})"},
      {R"({"v":18446744073709551616})",
       "error: invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 25"},
  });
  check<One<std::int32_t>>({
      {R"({"v":-1})", R"({"v":-1})"},
      {R"({"v":-2147483648})", R"({"v":-2147483648})"},
      {R"({"v":2147483648})", "error: invalid value: integer `2147483648`, expected i32 at line 1 column 15"},
      {R"({"v":-2147483649})", "error: invalid value: integer `-2147483649`, expected i32 at line 1 column 16"},
      {R"({"v":200.0})", "error: invalid type: floating point `200.0`, expected i32 at line 1 column 10"},
      {R"({"v":2e2})", "error: invalid type: floating point `200.0`, expected i32 at line 1 column 8"},
  });
  check<One<std::int64_t>>({{R"({"v":-9223372036854775808})", R"({"v":-9223372036854775808})"}});
}

TEST(JsonScalars, OtherKinds) {
  check<One<double>>({
      {R"({"v":3})", R"({"v":3.0})"},
      {R"({"v":-3})", R"({"v":-3.0})"},
      {R"({"v":0.1})", R"({"v":0.1})"},
      {R"({"v":"1"})", "error: invalid type: string \"1\", expected f64 at line 1 column 8"},
  });
  check<One<bool>>({
      {R"({"v":false})", R"({"v":false})"},
      {R"({"v":0})", "error: invalid type: integer `0`, expected a boolean at line 1 column 6"},
  });
  check<One<std::string>>({
      {R"({"v":"a\"\\\/\b\f\n\r\t\u0001\u001f\u007f é"})", "{\"v\":\"a\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f \xc3\xa9\"}"},
      {R"({"v":1})", "error: invalid type: integer `1`, expected a string at line 1 column 6"},
      {R"({"v":null})", "error: invalid type: null, expected a string at line 1 column 9"},
  });
  check<One<std::vector<std::uint32_t>>>({
      {R"({"v":[1, 2]})", R"({"v":[1,2]})"},
      {R"({"v":{}})", "error: invalid type: map, expected a sequence at line 1 column 6"},
      {R"({"v":[1,-2]})", "error: invalid value: integer `-2`, expected u32 at line 1 column 10"},
  });
  check<One<std::map<std::string, std::uint32_t>>>({
      {R"({"v":{"b":1,"a":2}})", R"({"v":{"a":2,"b":1}})"},
      {R"({"v":[]})", "error: invalid type: sequence, expected a map at line 1 column 6"},
  });
  check<One<j::Value>>({
      {R"({"v":null})", R"({"v":null})"},
      {R"({"v":{"b":[1,-1,1.5,"x"],"a":{}}})", R"({"v":{"a":{},"b":[1,-1,1.5,"x"]}})"},
  });
  // A message string found in a type error keeps its escapes.
  check<One<bool>>({{R"({"v":"a\"b\n"})", "error: invalid type: string \"a\\\"b\\n\", expected a boolean at line 1 column 13"}});
}

TEST(JsonScalars, Uuids) {
  const std::string lower = "\"67e55044-10b1-426f-9247-bb680e5fe0c8\"";
  const std::string out = "{\"v\":" + lower + "}";
  check<One<j::Uuid>>({
      {"{\"v\":" + lower + "}", out},
      {R"({"v":"67E55044-10B1-426F-9247-BB680E5FE0C8"})", out},
      {R"({"v":"67e5504410b1426f9247bb680e5fe0c8"})", out},
      {R"({"v":"{67e55044-10b1-426f-9247-bb680e5fe0c8}"})", out},
      {R"({"v":"URN:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"})", out},
      {R"({"v":5})", "error: invalid type: integer `5`, expected a formatted UUID string at line 1 column 6"},
      {R"({"v":"67e5504410b1426f9247bb680e5fe0c"})", "error: UUID parsing failed: invalid length: found 31 at line 1 column 38"},
      {R"({"v":"67e55044-10b1-426f-9247bb680e5fe0c8"})",
       "error: UUID parsing failed: invalid group count: expected 5, found 4 at line 1 column 42"},
      {R"({"v":"67e55044-10b1-426f-9247-bb680e5fe0c"})",
       "error: UUID parsing failed: invalid group length in group 4: expected 12, found 11 at line 1 column 42"},
      {R"({"v":"67e55044-10b1-426f-9247-bb680e5fe0cg"})",
       "error: UUID parsing failed: invalid character: found `g` at 36 at line 1 column 43"},
  });
  auto a = j::Uuid::parse("{67E55044-10B1-426F-9247-BB680E5FE0C8}");
  auto b = j::Uuid::parse("67e5504410b1426f9247bb680e5fe0c8");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, *b);
}

TEST(JsonMembers, ObjectForm) {
  check<Position>({
      {R"({"column":2,"line":1})", R"({"line":1,"column":2})"},
      {R"({"line":1})", "error: missing field `column` at line 1 column 10"},
      {R"({})", "error: missing field `line` at line 1 column 2"},
      {R"({"line":1,"line":2,"column":3})", "error: duplicate field `line` at line 1 column 17",
       R"({"line":2,"column":3})"},
      {R"({"line":1,"x":2,"column":3})", "error: unknown field `x`, expected `line` or `column` at line 1 column 14"},
      // The first fault in text order wins; the missing-member check comes last.
      {R"({"x":1,"line":"a"})", "error: unknown field `x`, expected `line` or `column` at line 1 column 5",
       "error: invalid type: string \"a\", expected u32"},
      {R"({"line":"a","x":1})", "error: invalid type: string \"a\", expected u32 at line 1 column 11"},
      {R"({"line":"a",)", "error: invalid type: string \"a\", expected u32 at line 1 column 11",
       "error: EOF while parsing a value at line 1 column 12"},
      {R"("p")", "error: invalid type: string \"p\", expected struct Position at line 1 column 3"},
      {R"(null)", "error: invalid type: null, expected struct Position at line 1 column 4"},
      {R"({"Line":1,"column":2})", "error: unknown field `Line`, expected `line` or `column` at line 1 column 8"},
  });
  check<Ends>({
      {R"({})", R"({"anchor":null,"focus":null})"},
      {R"({"anchor":null,"focus":"f"})", R"({"anchor":null,"focus":"f"})"},
      {R"({"anchor":"a","x":1})", "error: unknown field `x`, expected `anchor` or `focus` at line 1 column 18"},
  });
  check<Range>({
      {R"({"x":1})", "error: unknown field `x`, expected one of `start`, `end`, `direction` at line 1 column 5"},
  });
  check<Empty>({
      {R"({})", R"({})"},
      {R"({"x":1})", "error: unknown field `x`, there are no fields at line 1 column 5"},
  });
  check<Binding>({
      {R"({"executionContextId":4,"name":"n","payload":"p"})", R"({"name":"n","payload":"p"})"},
      // Skipped members must still be well-formed; an undeclared one may repeat.
      {R"({"a":1,"a":[{}],"name":"n","payload":"p"})", R"({"name":"n","payload":"p"})"},
      {R"({"a":[1,],"name":"n","payload":"p"})", "error: trailing comma at line 1 column 9",
       "error: trailing comma at line 1 column 9"},
  });
  check<Options>({
      {R"({"size":1})", R"({"size":1,"depth":7,"wrap":true})"},
      // A null `wrap` is written: left out, it would read back as its default, true.
      {R"({"size":1,"label":null,"depth":2,"wrap":null})", R"({"size":1,"depth":2,"wrap":null})"},
      {R"({"size":1,"label":"l","wrap":false})", R"({"size":1,"label":"l","depth":7,"wrap":false})"},
      {R"({"size":1,"depth":null})", "error: invalid type: null, expected u32 at line 1 column 22"},
  });
}

TEST(JsonArrays, ArrayForm) {
  check<Position>({
      {R"([1,2])", R"({"line":1,"column":2})"},
      {R"([1])", "error: invalid length 1, expected struct Position with 2 elements at line 1 column 3"},
      {R"([])", "error: invalid length 0, expected struct Position with 2 elements at line 1 column 2"},
      {R"([1,2,3])", "error: trailing characters at line 1 column 6",
       "error: invalid length 3, expected fewer elements in array"},
      {R"([1,2,])", "error: trailing comma at line 1 column 6", "error: trailing comma at line 1 column 6"},
  });
  check<One<std::uint8_t>>({{R"([])", "error: invalid length 0, expected struct One with 1 element at line 1 column 2"}});
  check<Ends>({
      {R"([null,"f"])", R"({"anchor":null,"focus":"f"})"},
      {R"([null])", "error: invalid length 1, expected struct Ends with 2 elements at line 1 column 6"},
  });
  // Trailing defaulted members may be left off.
  check<Options>({
      {R"([1,null])", R"({"size":1,"depth":7,"wrap":true})"},
      {R"([1,"l",3])", R"({"size":1,"label":"l","depth":3,"wrap":true})"},
      {R"([12,"l",3,null])", R"({"size":12,"label":"l","depth":3,"wrap":null})"},
      {R"([1])", "error: invalid length 1, expected struct Options with 4 elements at line 1 column 3"},
  });
}

TEST(JsonArrays, FrameTuple) {
  check<Frame>({
      {R"([1,0,1,"x"])", R"([1,0,1,"x"])"},
      {R"( [ 1 , 0 , 1 , "x" ] )", R"([1,0,1,"x"])"},
      {R"([1,0,1])", "error: invalid length 3, expected a tuple of size 4 at line 1 column 7"},
      {R"([1,0,1,"x",2])", "error: trailing characters at line 1 column 12",
       "error: invalid length 5, expected fewer elements in array"},
      {R"([1,0,1,"x",])", "error: trailing comma at line 1 column 12", "error: trailing comma at line 1 column 12"},
      {R"([1.0,0,1,"x"])", "error: invalid type: floating point `1.0`, expected u64 at line 1 column 4"},
      {R"([-1,0,1,"x"])", "error: invalid value: integer `-1`, expected u64 at line 1 column 3"},
      {R"([1,0,1,2])", "error: invalid type: integer `2`, expected a string at line 1 column 8"},
      {R"({"a":1})", "error: invalid type: map, expected a tuple of size 4 at line 1 column 1"},
  });
}

TEST(JsonEnumerations, Plain) {
  check<One<Direction>>({
      {R"({"v":"backward"})", R"({"v":"backward"})"},
      {R"({"v":"Backward"})",
       "error: unknown variant `Backward`, expected one of `forward`, `backward`, `none` at line 1 column 15"},
      {R"({"v":{"none":null}})", R"({"v":"none"})"},
      {R"({"v":{"none":{}}})", "error: invalid type: map, expected unit at line 1 column 14",
       "error: invalid type: map, expected unit"},
      {R"({"v":{}})", "error: expected value at line 1 column 7",
       "error: invalid value: map, expected map with a single key"},
      {R"({"v":{"none":null,"forward":null}})", "error: expected value at line 1 column 28",
       "error: invalid value: map, expected map with a single key"},
      {R"({"v":5})", "error: expected value at line 1 column 5", "error: invalid type: integer `5`, expected string or map"},
  });
}

TEST(JsonEnumerations, WithoutVariants) {
  check<One<Never>>({{R"({"v":"x"})", "error: unknown variant `x`, there are no variants at line 1 column 8"}});
}

TEST(JsonEnumerations, Tagged) {
  check<Focus>({
      {R"({"kind":"password","id":1,"direction":"forward"})", R"({"kind":"password","id":1,"hint":null,"direction":"forward"})"},
      {R"({"id":1,"direction":"forward","kind":"password"})", R"({"kind":"password","id":1,"hint":null,"direction":"forward"})"},
      {R"({"name":"n","kind":"control","ends":{"anchor":"a"}})", R"({"kind":"control","name":"n","ends":{"anchor":"a","focus":null}})"},
      {R"({"kind":"blur","x":1,"y":[]})", R"({"kind":"blur"})"},
      {R"({"id":1})", "error: missing field `kind` at line 1 column 8"},
      {R"({"kind":5,"id":1})", "error: invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {R"({"kind":"pass","id":1})", "error: unknown variant `pass`, expected one of `password`, `control`, `blur` at line 1 column 14"},
      {R"({"kind":"blur","kind":"blur"})", "error: duplicate field `kind` at line 1 column 22", R"({"kind":"blur"})"},
      {R"({"kind":"password","id":1,"id":2,"direction":"none"})", "error: duplicate field `id` at line 1 column 52",
       R"({"kind":"password","id":2,"hint":null,"direction":"none"})"},
      {R"({"kind":"password","id":1,"x":0,"direction":"none"})",
       "error: unknown field `x`, expected one of `id`, `hint`, `direction` at line 1 column 51",
       "error: unknown field `x`, expected one of `id`, `hint`, `direction`"},
      {R"({"kind":"password","id":1})", "error: missing field `direction` at line 1 column 26"},
      {R"({"kind":"password","id":1.5,"direction":"none"})",
       "error: invalid type: floating point `1.5`, expected u64 at line 1 column 47"},
      // Inside tagged content an empty object stands for null in a plain enumeration.
      {R"({"kind":"password","id":1,"direction":{"none":{}}})", R"({"kind":"password","id":1,"hint":null,"direction":"none"})"},
      {R"({"kind":"password","id":1,"direction":5})",
       "error: invalid type: integer `5`, expected string or map at line 1 column 40"},
      {R"("blur")", "error: invalid type: string \"blur\", expected internally tagged enum Focus at line 1 column 6"},
      // Array form.
      {R"(["password",1,"h","backward"])", R"({"kind":"password","id":1,"hint":"h","direction":"backward"})"},
      {R"(["password",1])", "error: invalid length 1, expected struct variant Focus::Password with 3 elements at line 1 column 14"},
      {R"(["password",1,null,"none",4])", "error: invalid length 4, expected 3 elements in sequence at line 1 column 28"},
      {R"(["control","n",null,4])", "error: invalid length 3, expected 2 elements in sequence at line 1 column 22"},
      {R"(["blur"])", R"({"kind":"blur"})"},
      {R"(["blur",1])", "error: invalid length 1, expected 0 elements in sequence at line 1 column 10"},
      {R"([])", "error: missing field `kind` at line 1 column 2"},
      {R"([true])", "error: invalid type: boolean `true`, expected variant identifier at line 1 column 5"},
  });
  // Nested in tagged content, a record's array form counts elements in sequence.
  check<Focus>({
      {R"({"kind":"control","name":"n","ends":["a","f","x"]})",
       "error: invalid length 3, expected 2 elements in sequence at line 1 column 50"},
  });
  // Errors found in buffered content carry the position where the value ends.
  check<std::vector<Focus>>({
      {"[\n{\"kind\":\"blur\"},\n{\"kind\":\"password\",\"id\":1}\n]",
       "error: missing field `direction` at line 3 column 26"},
      {"[{\"kind\":\"blur\"},\r\n\"x\"]",
       "error: invalid type: string \"x\", expected internally tagged enum Focus at line 2 column 3"},
  });
  EXPECT_EQ(j::write(j::to_value(Focus{Control{"n", std::nullopt}})), R"({"ends":null,"kind":"control","name":"n"})");
}

TEST(JsonEnumerations, Untagged) {
  check<One<Selection>>({
      {R"({"v":{"start":1,"end":2,"direction":"none"}})", R"({"v":{"start":1,"end":2,"direction":"none"}})"},
      {R"({"v":{"anchor":"a"}})", R"({"v":{"anchor":"a","focus":null}})"},
      {R"({"v":{"start":1}})", "error: data did not match any variant of untagged enum Selection at line 1 column 16"},
      {R"({"v":[1,2,"none",4]})", "error: data did not match any variant of untagged enum Selection at line 1 column 19"},
      // Outside tagged content an empty object does not stand for null.
      {R"({"v":{"start":1,"end":2,"direction":{"none":{}}}})",
       "error: data did not match any variant of untagged enum Selection at line 1 column 48"},
  });
}

TEST(JsonWriters, CompactSortedPretty) {
  j::Value msg = j::Value::object();
  msg["type"] = "frame";
  msg["stream"] = 1;
  EXPECT_EQ(j::write(msg), R"({"stream":1,"type":"frame"})");
  auto v = j::parse_json_value(R"({"b":[1,{"y":null,"x":2.5}],"a":{},"c":[],"d":"\u0000\u001b"})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(j::write(*v), R"({"a":{},"b":[1,{"x":2.5,"y":null}],"c":[],"d":"\u0000\u001b"})");
  EXPECT_EQ(j::write_pretty(*v),
            "{\n  \"a\": {},\n  \"b\": [\n    1,\n    {\n      \"x\": 2.5,\n      \"y\": null\n    }\n  ],\n"
            "  \"c\": [],\n  \"d\": \"\\u0000\\u001b\"\n}");
  EXPECT_EQ(j::to_pretty_text(Position{1, 2}), "{\n  \"line\": 1,\n  \"column\": 2\n}");
  EXPECT_EQ(j::write(j::Value(std::nan(""))), "null");
  EXPECT_EQ(j::to_text(One<double>{1e300 * 1e300}), R"({"v":null})");
  EXPECT_EQ(j::to_text(One<double>{-2.0}), R"({"v":-2.0})");
  EXPECT_EQ(j::write(j::to_value(Options{1, std::nullopt, 7, std::nullopt})), R"({"depth":7,"size":1,"wrap":null})");
  EXPECT_EQ(j::to_text(Frame{1, 2, 3, "d"}), R"([1,2,3,"d"])");
  EXPECT_EQ(j::to_text(One<std::int32_t>{-5}), R"({"v":-5})");
}

TEST(JsonWriters, RoundTripOfFloats) {
  for (double d : {0.1, 1.0 / 3, 5e-324, 1.7976931348623157e308, 123456.789, 1e15, 1e17, 0.000123, 9007199254740993.0}) {
    auto v = j::parse_json_value(j::write(j::Value(d)));
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v->get<double>(), d);
  }
}

}  // namespace

namespace {

TEST(JsonEntries, GenericEntryCopiesOrConsumes) {
  auto v = j::parse_json_value(R"({"v":{"big":"text","n":[1,2]}})");
  ASSERT_TRUE(v.ok());
  const std::string before = j::write(*v);
  auto copied = j::from_value<One<j::Value>>(*v);
  ASSERT_TRUE(copied.ok());
  EXPECT_EQ(j::write(*v), before);  // read from a const value: left as it was
  auto consumed = j::from_value<One<j::Value>>(std::move(*v));
  ASSERT_TRUE(consumed.ok());
  EXPECT_EQ(j::write(consumed->v), j::write(copied->v));
  auto s = j::parse_json_value(R"({"kind":"control","name":"abc"})");
  ASSERT_TRUE(s.ok());
  auto focus = j::from_value<Focus>(std::move(*s));
  ASSERT_TRUE(focus.ok());
  EXPECT_EQ(std::get<Control>(*focus).name, "abc");
}

}  // namespace

// A string member kind of one's own: read as a string, written one way and
// held in a value another.
namespace jt {
struct Masked {
  std::string text;
};
}  // namespace jt
template <>
struct common::json::StringMember<jt::Masked> {
  static jt::Masked from_string(std::string text) { return jt::Masked{std::move(text)}; }
  static std::string_view written(const jt::Masked&) { return "***"; }
  static std::string_view value(const jt::Masked& v) { return v.text; }
};

namespace {

TEST(JsonMembers, StringMemberOfOnesOwn) {
  auto read = j::from_text<One<jt::Masked>>(R"({"v":"s\u00e9cret"})");
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(read->v.text, "s\xc3\xa9" "cret");
  EXPECT_EQ(j::to_text(*read), R"({"v":"***"})");
  EXPECT_EQ(j::write(j::to_value(*read)), "{\"v\":\"s\xc3\xa9" "cret\"}");
  EXPECT_EQ(via_text<One<jt::Masked>>(R"({"v":1})"), "error: invalid type: integer `1`, expected a string at line 1 column 6");
  EXPECT_EQ(via_value<One<jt::Masked>>(R"({"v":null})"), "error: invalid type: null, expected a string");
}

// The pull reader walks a text with the strict reader's syntax, limits and
// error texts: a fault anywhere in a skipped value, or after it, reads as it
// does for parse_json_value.
std::string walked(std::string_view in) {
  j::TextReader reader(in);
  if (auto skipped = reader.skip_value(); !skipped) return "error: " + skipped.error().message();
  if (auto end = reader.finish(); !end) return "error: " + end.error().message();
  return "ok";
}

TEST(JsonReader, SkippingReportsWhatTheParserReports) {
  std::string deep(128, '[');
  deep += std::string(128, ']');
  for (const std::string in : {"", "[1,2", "{\"a\":1 \"b\":2}", "\"\\uD800x\"", "1e400", "[1,]", "1 2", "{} {}",
                               "{\"a\":1,\"a\":[{}]}", " [1] \n", "\"\xff\"", deep.c_str()}) {
    const std::string expected = parsed(in).rfind("error: ", 0) == 0 ? parsed(in) : "ok";
    EXPECT_EQ(walked(in), expected) << in;
  }
}

TEST(JsonReader, MembersAndNumbersOneByOne) {
  j::TextReader reader(R"( {"type": 3, "n": -2, "f": 1.5e3, "skip": {"x": [1, "y"]}, "type": 18446744073709551615} )");
  ASSERT_TRUE(reader.begin_object().ok());
  std::vector<std::string> seen;
  for (;;) {
    auto key = reader.next_key();
    ASSERT_TRUE(key.ok()) << key.error().message();
    if (!*key) break;
    const std::string name(**key);
    auto kind = reader.peek();
    ASSERT_TRUE(kind.ok());
    if (*kind != j::Kind::number) {
      EXPECT_EQ(*kind, j::Kind::object);
      ASSERT_TRUE(reader.skip_value().ok());
      seen.push_back(name + ":skipped");
      continue;
    }
    auto n = reader.read_number();
    ASSERT_TRUE(n.ok()) << n.error().message();
    switch (n->cls) {
      case j::Number::Class::unsigned_integer: seen.push_back(name + ":u" + std::to_string(n->u)); break;
      case j::Number::Class::negative_integer: seen.push_back(name + ":i" + std::to_string(n->i)); break;
      case j::Number::Class::floating: seen.push_back(name + ":f" + std::to_string(static_cast<int>(n->f))); break;
    }
  }
  EXPECT_TRUE(reader.finish().ok());
  EXPECT_EQ(seen, (std::vector<std::string>{"type:u3", "n:i-2", "f:f1500", "skip:skipped", "type:u18446744073709551615"}));

  // A value of another kind than the call names is refused with the readers' text.
  j::TextReader text("\"1\"");
  auto number = text.read_number();
  EXPECT_EQ(number.ok() ? "" : number.error().message(), "invalid type: string \"1\", expected a number at line 1 column 3");
  j::TextReader list(" [1]");
  auto object = list.begin_object();
  EXPECT_EQ(object.ok() ? "" : object.error().message(), "invalid type: sequence, expected an object at line 1 column 2");
  j::TextReader trailing("{} x");
  ASSERT_TRUE(trailing.begin_object().ok());
  ASSERT_TRUE(trailing.next_key().ok());
  auto end = trailing.finish();
  EXPECT_EQ(end.ok() ? "" : end.error().message(), "trailing characters at line 1 column 4");
}

}  // namespace
