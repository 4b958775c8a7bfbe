#include "platform/key_names.hpp"

#include <array>
#include <charconv>
#include <string>
#include <string_view>
#include <utility>

#include "common/core/text.hpp"

namespace tandry_platform {
namespace {

struct Named {
  std::uint16_t code;
  std::string_view name;
};

// clang-format off
constexpr Named kNamed[] = {
    {8, "backspace"}, {9, "tab"}, {13, "enter"}, {13, "return"},
    {16, "shift"}, {16, "leftshift"}, {16, "shiftleft"}, {16, "rightshift"}, {16, "shiftright"},
    {17, "ctrl"}, {17, "control"}, {17, "controlleft"}, {17, "leftcontrol"}, {17, "controlright"}, {17, "rightcontrol"},
    {18, "alt"}, {18, "option"}, {18, "altleft"}, {18, "leftalt"}, {18, "altright"}, {18, "rightalt"},
    {19, "break"}, {19, "pause"}, {20, "capslock"}, {27, "esc"}, {27, "escape"}, {32, "space"},
    {33, "prior"}, {33, "pageup"}, {34, "next"}, {34, "pagedown"}, {35, "end"}, {36, "home"},
    {37, "left"}, {37, "arrowleft"}, {38, "up"}, {38, "arrowup"}, {39, "right"}, {39, "arrowright"},
    {40, "down"}, {40, "arrowdown"}, {44, "prtsc"}, {44, "snapshot"}, {44, "printscreen"},
    {45, "insert"}, {46, "del"}, {46, "delete"},
    {91, "cmd"}, {91, "win"}, {91, "meta"}, {91, "super"}, {91, "command"}, {91, "leftwin"}, {91, "metaleft"},
    {91, "rightwin"}, {91, "metaright"},
    {93, "apps"}, {93, "menu"}, {93, "contextmenu"},
    {96, "num0"}, {96, "numpad0"}, {97, "num1"}, {97, "numpad1"}, {98, "num2"}, {98, "numpad2"},
    {99, "num3"}, {99, "numpad3"}, {100, "num4"}, {100, "numpad4"}, {101, "num5"}, {101, "numpad5"},
    {102, "num6"}, {102, "numpad6"}, {103, "num7"}, {103, "numpad7"}, {104, "num8"}, {104, "numpad8"},
    {105, "num9"}, {105, "numpad9"},
    {106, "multiply"}, {106, "numpadmultiply"}, {107, "add"}, {107, "numpadadd"},
    {109, "subtract"}, {109, "numpadsubtract"}, {110, "decimal"}, {110, "numpaddecimal"},
    {111, "divide"}, {111, "numpaddivide"}, {144, "numlock"}, {145, "scrolllock"},
    {186, "colon"}, {186, "semicolon"}, {187, "plus"}, {187, "equal"}, {187, "equals"},
    {188, "less"}, {188, "comma"}, {188, "lessthan"}, {189, "dash"}, {189, "minus"}, {189, "hyphen"},
    {190, "dot"}, {190, "period"}, {190, "greater"}, {190, "greaterthan"},
    {191, "slash"}, {191, "question"}, {191, "forwardslash"}, {192, "grave"}, {192, "tilde"}, {192, "backquote"},
    {219, "braceleft"}, {219, "bracketleft"}, {219, "leftbracket"}, {219, "openbracket"},
    {220, "backslash"},
    {221, "braceright"}, {221, "bracketright"}, {221, "closebracket"}, {221, "rightbracket"},
    {222, "quote"}, {222, "apostrophe"}, {222, "doublequote"}, {222, "singlequote"},
    {226, "oem102"}, {226, "intlbackslash"},
};
// clang-format on
static_assert(std::size(kNamed) == 127);

std::optional<std::uint16_t> single_byte(char c) {
  if (c >= 'a' && c <= 'z') return static_cast<std::uint16_t>(65 + (c - 'a'));
  if (c >= '0' && c <= '9') return static_cast<std::uint16_t>(48 + (c - '0'));
  switch (c) {
    case '!': return 49;
    case '@': return 50;
    case '#': return 51;
    case '$': return 52;
    case '%': return 53;
    case '^': return 54;
    case '&': return 55;
    case '*': return 56;
    case '(': return 57;
    case ')': return 48;
    case '\'': case '"': return 222;
    case '+': case '=': return 187;
    case ',': case '<': return 188;
    case '-': case '_': return 189;
    case '.': case '>': return 190;
    case '/': case '?': return 191;
    case ':': case ';': return 186;
    case '[': case '{': return 219;
    case '\\': case '|': return 220;
    case ']': case '}': return 221;
    case '`': case '~': return 192;
    default: return std::nullopt;
  }
}

// After one optional "+", one or more decimal digits whose value fits in T.
template <class T>
std::optional<T> plain_number(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::uint16_t> key_code(const nlohmann::json& item) {
  if (item.is_number_unsigned()) return static_cast<std::uint16_t>(item.get<std::uint64_t>() & 0xffff);
  if (item.is_number_integer()) {
    const auto v = item.get<std::int64_t>();
    if (v < 0) return std::nullopt;
    return static_cast<std::uint16_t>(static_cast<std::uint64_t>(v) & 0xffff);
  }
  if (!item.is_string()) return std::nullopt;
  const std::string name = common::text::ascii_lower(common::text::trim(item.get_ref<const std::string&>()));
  if (name.empty()) return std::nullopt;
  if (name.size() == 1) return single_byte(name[0]);
  if (name.size() == 4 && name.starts_with("key") && name[3] >= 'a' && name[3] <= 'z')
    return static_cast<std::uint16_t>(65 + (name[3] - 'a'));
  if (name.size() > 5 && name.starts_with("digit")) {
    if (auto v = plain_number<std::uint8_t>(std::string_view(name).substr(5)); v && *v <= 9)
      return static_cast<std::uint16_t>(48 + *v);
  }
  if (name.starts_with("f") && name != "f+" && name != "f-") {
    if (auto v = plain_number<std::uint16_t>(std::string_view(name).substr(1)); v && *v >= 1 && *v <= 24)
      return static_cast<std::uint16_t>(111 + *v);
  }
  if (name.size() < 2 || name.size() > 14) return std::nullopt;
  for (const auto& n : kNamed)
    if (n.name == name) return n.code;
  return std::nullopt;
}

}  // namespace tandry_platform
