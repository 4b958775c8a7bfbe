// The parser against the browsers' shared URL test data (tests/wpt-url): every
// case that needs no base URL must give the expected serialisation and
// components, or be refused when the data says so. The few known differences
// are listed below with their reason; a listed case that starts agreeing fails
// too, so the list cannot go stale.
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "common/json/json.hpp"
#include "common/net/url.hpp"

namespace {

using common::json::Value;
using common::net::Url;

// Inputs the parser is known to disagree on, and why.
using KnownDifferences = std::map<std::string, std::string_view, std::less<>>;

constexpr std::string_view kDriveLetters = "Windows drive letters in file URLs are not handled";
constexpr std::string_view kBlobOrigin =
    "origin() is \"null\" for every scheme without host rules; blob: is not special-cased";
const KnownDifferences kKnownDifferences = {
    {"file:///w|/m", kDriveLetters},
    {"file:C|/m/", kDriveLetters},
    {"file://C|/", kDriveLetters},
    {"file:/C|/", kDriveLetters},
    {"file://C:/", kDriveLetters},
    {"blob:https://example.com:443/", kBlobOrigin},
    {"blob:http://example.org:88/", kBlobOrigin},
};

// Hosts ICU processes differently from the shared data.
const KnownDifferences kKnownHostDifferences = {
    {"1.\u064A",
     "ICU holds every label of a name with right-to-left text to the bidi rule, so a label starting "
     "with a digit is refused; the data expects an exception for such ASCII labels that browsers "
     "have not settled on"},
};

Value read_data(const char* name) {
  const std::string path = std::string(ORVELLA_URL_DATA_DIR) + "/" + name;
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  auto value = common::json::parse_json_value(text.str());
  if (!value.ok()) ADD_FAILURE() << path << ": " << value.error().chain();
  return value.ok() ? std::move(*value) : Value::array();
}

bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// The input as the parser sees it: outer spaces and controls dropped, tabs and
// line breaks removed.
std::string cleaned(std::string_view in) {
  while (!in.empty() && static_cast<unsigned char>(in.front()) <= 0x20) in.remove_prefix(1);
  while (!in.empty() && static_cast<unsigned char>(in.back()) <= 0x20) in.remove_suffix(1);
  std::string out;
  for (char c : in)
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  return out;
}

// The lower-cased scheme of an absolute URL, empty when there is none.
std::string scheme_of(std::string_view in) {
  auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (in.empty() || !is_alpha(in[0])) return {};
  std::size_t i = 1;
  while (i < in.size() && (is_alpha(in[i]) || (in[i] >= '0' && in[i] <= '9') || in[i] == '+' ||
                           in[i] == '-' || in[i] == '.'))
    ++i;
  if (i == in.size() || in[i] != ':') return {};
  std::string out(in.substr(0, i));
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// True when the case's result does not depend on its base: the input has a
// scheme, and the base is absent, has another scheme, or is of a scheme
// without host rules, or the input names its own host with two slashes.
bool needs_no_base(const std::string& input, const Value& base) {
  const std::string in = cleaned(input);
  const std::string scheme = scheme_of(in);
  if (scheme.empty()) return false;
  if (base.is_null() || scheme_of(cleaned(base.get<std::string>())) != scheme) return true;
  if (!is_special_scheme(scheme)) return true;
  const std::string_view rest = std::string_view(in).substr(scheme.size() + 1);
  auto slash = [](char c) { return c == '/' || c == '\\'; };
  return rest.size() >= 2 && slash(rest[0]) && slash(rest[1]);
}

std::string with_prefix(const char* prefix, const std::optional<std::string>& part) {
  return part && !part->empty() ? prefix + *part : std::string();
}

// Empty when the parse agrees with the case, else what differs.
std::string difference(const Value& c) {
  const auto input = c["input"].get<std::string>();
  auto url = Url::parse(input);
  if (c.value("failure", false)) return url.ok() ? "accepted as " + url->href() : "";
  if (!url.ok()) return "refused: " + url.error().chain();
  const std::string port = url->port() ? std::to_string(*url->port()) : "";
  const std::pair<const char*, std::string> got[] = {
      {"href", url->href()},
      {"protocol", url->scheme() + ":"},
      {"username", url->username()},
      {"password", url->password()},
      {"hostname", url->host()},
      {"host", url->host() + (port.empty() ? "" : ":" + port)},
      {"port", port},
      {"pathname", url->path()},
      {"search", with_prefix("?", url->query())},
      {"hash", with_prefix("#", url->fragment())},
      {"origin", url->origin()},
  };
  std::string out;
  for (const auto& [name, value] : got) {
    if (!c.contains(name)) continue;
    const auto want = c[name].get<std::string>();
    if (value != want) out += std::string(name) + " \"" + value + "\", expected \"" + want + "\"; ";
  }
  return out;
}

// Holds each case to the data, or a listed one to its known difference.
class Tally {
public:
  explicit Tally(const KnownDifferences& known) : known_(known) {}

  // `diff` is empty when the parser agrees with the case.
  void check(const std::string& input, const std::string& diff) {
    ++cases_;
    if (diff.empty()) ++agreeing_;
    const auto known = known_.find(input);
    if (known == known_.end()) {
      EXPECT_EQ(diff, "") << "input \"" << input << "\"";
    } else {
      listed_.insert(input);
      EXPECT_NE(diff, "") << "input \"" << input << "\" now agrees; drop it from the known differences ("
                          << known->second << ")";
    }
  }

  void finish(std::string_view what) {
    std::cout << agreeing_ << " of " << cases_ << " " << what << " agree\n";
    for (const auto& [input, reason] : known_)
      EXPECT_EQ(listed_.count(input), 1u) << "known difference \"" << input << "\" is no case of the data";
  }

  int cases() const { return cases_; }

private:
  const KnownDifferences& known_;
  std::set<std::string> listed_;
  int cases_ = 0;
  int agreeing_ = 0;
};

TEST(NetUrlConformance, AgreesWithTheSharedTestData) {
  Tally tally(kKnownDifferences);
  for (const auto& c : read_data("urltestdata.json")) {
    if (!c.is_object()) continue;  // a comment line
    const auto input = c["input"].get<std::string>();
    if (needs_no_base(input, c.value("base", Value()))) tally.check(input, difference(c));
  }
  tally.finish("cases without a base");
  EXPECT_GT(tally.cases(), 600);
}

// Host processing on its own: each name inside an https URL.
TEST(NetUrlConformance, HostsBecomeTheirAsciiForm) {
  Tally tally(kKnownHostDifferences);
  for (const auto& c : read_data("toascii.json")) {
    if (!c.is_object()) continue;
    const auto input = c["input"].get<std::string>();
    auto url = Url::parse("https://" + input + "/x");
    std::string diff;
    if (c["output"].is_null()) {
      if (url.ok()) diff = "accepted as " + url->host();
    } else if (!url.ok()) {
      diff = "refused: " + url.error().chain();
    } else if (url->host() != c["output"].get<std::string>()) {
      diff = "gave " + url->host();
    }
    tally.check(input, diff);
  }
  tally.finish("hosts");
  EXPECT_GT(tally.cases(), 40);
}

}  // namespace
