// ICE server URLs and the URIs webrtcbin is given for them.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cctype>
#include <chrono>
#include <clocale>
#include <filesystem>
#include <ostream>
#include <string>

#include "common/process/run.hpp"
#include "common/rtc/ice_servers.hpp"
#include "tests/support/require.hpp"

namespace rtc {
void PrintTo(const IceUrl& u, std::ostream* os) {
  *os << u.scheme << " " << u.host << " " << u.port << " \"" << u.transport << "\"";
}
}  // namespace rtc

namespace {

using namespace std::chrono_literals;

TEST(rtc_ice_servers, UrlsAreReadWithDefaultPortsTransportsAndBracketedHosts) {
  struct Case {
    const char* url;
    rtc::IceUrl expected;
  };
  const Case cases[] = {
      {"stun:stun.example.org", {"stun", "stun.example.org", 3478, ""}},
      {"stun:127.0.0.1:19302", {"stun", "127.0.0.1", 19302, ""}},
      {"stuns:stun.example.org", {"stuns", "stun.example.org", 5349, ""}},
      {"turn:turn.example.org", {"turn", "turn.example.org", 3478, ""}},
      {"turns:turn.example.org", {"turns", "turn.example.org", 5349, ""}},
      {"turn:turn.example.org?transport=udp", {"turn", "turn.example.org", 3478, "udp"}},
      {"turns:turn.example.org:443?transport=tcp", {"turns", "turn.example.org", 443, "tcp"}},
      {"turn://turn.example.org:3479", {"turn", "turn.example.org", 3479, ""}},
      {"turn:[::1]:3479?transport=tcp", {"turn", "[::1]", 3479, "tcp"}},
      {"turn:[2001:db8::1]", {"turn", "[2001:db8::1]", 3478, ""}},
      {"turn:host:1", {"turn", "host", 1, ""}},
      {"turn:host:65535", {"turn", "host", 65535, ""}},
      // Accepted as they always were: an empty port or query means none, STUN keeps a transport,
      // and without brackets the last colon starts the port.
      {"turn:host:", {"turn", "host", 3478, ""}},
      {"turn:[::1]:", {"turn", "[::1]", 3478, ""}},
      {"turn:host?", {"turn", "host", 3478, ""}},
      {"stun:host?transport=tcp", {"stun", "host", 3478, "tcp"}},
      {"turn:::1", {"turn", ":", 1, ""}},
  };
  for (const auto& c : cases) {
    auto parsed = rtc::parse_ice_url(c.url);
    ASSERT_TRUE(parsed.ok()) << c.url << ": " << parsed.error().chain();
    EXPECT_EQ(*parsed, c.expected) << c.url;
  }
}

TEST(rtc_ice_servers, BadUrlsAreRefusedWithTheirReason) {
  struct Case {
    const char* url;
    const char* message;
  };
  const Case cases[] = {
      {"stun.example.org", "ICE server URL has no scheme"},
      {"", "ICE server URL has no scheme"},
      {"http://example.org", "unsupported ICE server scheme \"http\""},
      {"TURN:host", "unsupported ICE server scheme \"TURN\""},
      {"turn:", "ICE server URL has no host"},
      {"turn://", "ICE server URL has no host"},
      {"turn::3478", "ICE server URL has no host"},
      {"turn:?transport=udp", "ICE server URL has no host"},
      {"turn:[::1", "ICE server URL has a bad IPv6 host"},
      {"turn:[::1]3478", "ICE server URL has a bad port"},
      {"turn:host:0", "ICE server URL has a bad port"},
      {"turn:host:65536", "ICE server URL has a bad port"},
      {"turn:host:99999999999999999999", "ICE server URL has a bad port"},
      {"turn:host:34a", "ICE server URL has a bad port"},
      {"turn:host:-1", "ICE server URL has a bad port"},
      {"turn:host: 1", "ICE server URL has a bad port"},
      {"turn:host?transport=sctp", "ICE server URL has an unsupported query"},
      {"turn:host?transport=TCP", "ICE server URL has an unsupported query"},
      {"turn:host?transport=udp&x=1", "ICE server URL has an unsupported query"},
  };
  for (const auto& c : cases) {
    auto parsed = rtc::parse_ice_url(c.url);
    ASSERT_FALSE(parsed.ok()) << c.url;
    EXPECT_EQ(parsed.error().message(), c.message) << c.url;
  }
}

TEST(rtc_ice_servers, OneStunServerAndEveryTurnUrlWithCredentials) {
  const std::vector<rtc::IceServer> servers = {
      {{"stuns:stun.example.org", "stun:second.example.org"}, "", ""},
      {{"turn:127.0.0.1?transport=udp", "turns:[::1]:5350?transport=tcp", "stun:third.example.org:1"},
       "alice",
       "secret"},
  };
  auto uris = rtc::ice_server_uris(servers);
  ASSERT_TRUE(uris.ok()) << uris.error().chain();
  // A STUNS URL goes to webrtcbin as plain STUN on its port.
  EXPECT_EQ(uris->stun, "stun://stun.example.org:5349");
  EXPECT_EQ(uris->turn, (std::vector<std::string>{"turn://alice:secret@127.0.0.1:3478?transport=udp",
                                                  "turns://alice:secret@[::1]:5350?transport=tcp"}));

  auto none = rtc::ice_server_uris({});
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->stun);
  EXPECT_TRUE(none->turn.empty());

  // Every URL is checked, even a STUN URL that would be left out.
  auto bad = rtc::ice_server_uris({{{"stun:a.example.org", "stun:b.example.org:0"}, "", ""}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().chain(), "invalid ICE server URL: ICE server URL has a bad port");
}

std::string turn_uri(const std::string& username, const std::string& credential) {
  auto uris = rtc::ice_server_uris({{{"turn:127.0.0.1"}, username, credential}});
  if (!uris.ok() || uris->turn.size() != 1) return "(none)";
  return uris->turn[0];
}

TEST(rtc_ice_servers, CredentialsAreEscapedInTheTurnUserInfo) {
  struct Case {
    std::string username, credential;
    const char* user_info;
  };
  const Case cases[] = {
      {"alice", "s3cr3t", "alice:s3cr3t"},
      {"AZaz09-._~", "~_.-90zaZA", "AZaz09-._~:~_.-90zaZA"},
      // The separators of a URI: they would end the user name, the user info or the authority.
      {"user:name", "p@ss", "user%3Aname:p%40ss"},
      {"a/b?c#d", "[e]", "a%2Fb%3Fc%23d:%5Be%5D"},
      {"100%", "a b+c", "100%25:a%20b%2Bc"},
      {"!$&'()*,;=", "", "%21%24%26%27%28%29%2A%2C%3B%3D:"},
      // Time-limited TURN credentials: "expiry:user" and a base64 HMAC.
      {"1700000000:alice", "q1w2+e3r/t4==", "1700000000%3Aalice:q1w2%2Be3r%2Ft4%3D%3D"},
      // Bytes past ASCII, UTF-8 or not.
      {"\xC3\xA9t\xC3\xA9", std::string("\xE9\xFF\x00\x01", 4), "%C3%A9t%C3%A9:%E9%FF%00%01"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(turn_uri(c.username, c.credential), std::string("turn://") + c.user_info + "@127.0.0.1:3478")
        << c.username << " / " << c.credential;
}

// Switches the C library to a Latin-1 locale, whose character classes count letters such as 0xE9
// ("é") as alphanumeric, and back to "C" when destroyed. An installed one is used when there is
// one; otherwise one is compiled with localedef into a temporary folder.
class Latin1Locale {
public:
  Latin1Locale() {
    for (const char* name : {"de_DE.ISO-8859-1", "de_DE.iso88591", "en_US.ISO-8859-1", "en_US.iso88591",
                             "fr_FR.ISO-8859-1", "fr_FR.iso88591"}) {
      if (std::setlocale(LC_ALL, name)) {
        active_ = true;
        return;
      }
    }
    compile();
  }
  ~Latin1Locale() {
    std::setlocale(LC_ALL, "C");
    if (locpath_set_) unsetenv("LOCPATH");
    if (!folder_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(folder_, ignored);
    }
  }
  Latin1Locale(const Latin1Locale&) = delete;
  Latin1Locale& operator=(const Latin1Locale&) = delete;

  bool active() const { return active_; }

private:
  void compile() {
    std::string pattern = (std::filesystem::temp_directory_path() / "rtc-locale-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return;
    folder_ = pattern;
    common::process::Command cmd;
    cmd.program = "localedef";
    cmd.args = {"-i", "de_DE", "-f", "ISO-8859-1", folder_ + "/de_DE.ISO-8859-1"};
    common::process::RunOptions options;
    options.time_limit = 30s;
    auto ran = common::process::run_blocking(cmd, options);
    if (!ran.ok()) return;  // no localedef: the caller skips
    // glibc reads LOCPATH on every setlocale call.
    setenv("LOCPATH", folder_.c_str(), 1);
    locpath_set_ = true;
    active_ = std::setlocale(LC_ALL, "de_DE.ISO-8859-1") != nullptr;
  }

  bool active_ = false;
  bool locpath_set_ = false;
  std::string folder_;
};

TEST(rtc_ice_servers, CredentialEscapingDoesNotDependOnTheLocale) {
  std::string every_byte;
  for (int b = 0; b < 256; ++b) every_byte += char(b);
  const std::string in_c = turn_uri("\xE9l\xE8ve:" + every_byte, every_byte + "@");
  ASSERT_NE(in_c, "(none)");

  Latin1Locale latin1;
  if (!latin1.active()) ORVELLA_SKIP_UNLESS_REQUIRED("no Latin-1 locale is installed and localedef cannot make one");
  // The locale does what GTK's setlocale can do to us: std::isalnum accepts a byte past ASCII.
  ASSERT_NE(std::isalnum(0xE9), 0);
  EXPECT_EQ(turn_uri("\xE9l\xE8ve:" + every_byte, every_byte + "@"), in_c);
  EXPECT_EQ(turn_uri("\xE9", "\xE8"), "turn://%E9:%E8@127.0.0.1:3478");
}

}  // namespace
