#include "common/net/url.hpp"

#include <gtest/gtest.h>

namespace {

using common::net::FormPairs;
using common::net::HostKind;
using common::net::Url;

struct ParseCase {
  const char* input;
  const char* href;  // nullptr: the input must be refused
};

// Browser behaviour for the forms the programs meet: case, IPv4 number forms,
// IPv6 compression, IDNA, default ports, slashes, dot segments, encoding.
const ParseCase kParseCases[] = {
    {"HTTPS://EXAMPLE.com:443/a/./b/../c?x#y", "https://example.com/a/c?x#y"},
    {"HTTP://EXAMPLE.COM", "http://example.com/"},
    {"http://Ex%41mple.com/", "http://example.com/"},
    {"http://example.com.:8080", "http://example.com.:8080/"},
    {"ws://h:80/x", "ws://h/x"},
    {"wss://h:443", "wss://h/"},
    {"wss://h:0443/", "wss://h/"},
    {"http://example.com:65535/", "http://example.com:65535/"},
    {"http://example.com:65536/", nullptr},
    {"http://example.com:8a/", nullptr},
    {"http://example.com:/", "http://example.com/"},
    // IPv4 in every form browsers accept.
    {"http://127.1/", "http://127.0.0.1/"},
    {"http://0x7f.0.0.1/", "http://127.0.0.1/"},
    {"http://0177.0.0.1/", "http://127.0.0.1/"},
    {"http://2130706433/", "http://127.0.0.1/"},
    {"http://127.0.0.1./", "http://127.0.0.1/"},
    {"http://0x100000000/", nullptr},
    {"http://192.168.0.257/", nullptr},
    {"http://1.2.3.4.5/", nullptr},
    {"http://08.1.1.1/", nullptr},
    // IPv6, compressed at the first longest run of zeros, lower case.
    {"http://[::1]:8080/", "http://[::1]:8080/"},
    {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
    {"http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/"},
    {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
    {"http://[1:2:3:4:5:6:0:8]/", "http://[1:2:3:4:5:6:0:8]/"},
    {"http://[::ffff:1.2.3.4]/", "http://[::ffff:102:304]/"},
    {"http://[1:2:3:4:5:6:7:8/", nullptr},
    {"http://[fe80::1%25eth0]/", nullptr},
    // International names become punycode.
    {"http://m\xC3\xBCnchen.de/", "http://xn--mnchen-3ya.de/"},
    {"http://M%C3%BCnchen.DE/", "http://xn--mnchen-3ya.de/"},
    {"http://xn--mnchen-3ya.de/", "http://xn--mnchen-3ya.de/"},
    {"http://M\xC3\x9CNCHEN.de/", "http://xn--mnchen-3ya.de/"},
    {"http://fa\xC3\x9F.de/", "http://xn--fa-hia.de/"},
    {"https://\xE2\x98\x83.net/", "https://xn--n3h.net/"},
    {"https://%e2%98%83", "https://xn--n3h/"},
    // Neither hyphen places nor DNS lengths are checked.
    {"http://x-.\xC3\x9F/", "http://x-.xn--zca/"},
    {"http://-\xE2\x80\xA0/", "http://xn----xhn/"},
    {"http://ab--c.\xC3\x9F/", "http://ab--c.xn--zca/"},
    {"http://x0123456789012345678901234567890123456789012345678901234567890123.\xC3\x9F/",
     "http://x0123456789012345678901234567890123456789012345678901234567890123.xn--zca/"},
    // Bad punycode, a joiner out of context, mixed directions, bytes that are no UTF-8.
    {"http://xn--a.example/", nullptr},
    {"http://\xE2\x80\x8D.example/", nullptr},
    {"http://\xD9\x8A" "a/", nullptr},
    {"http://%FF.example/", nullptr},
    {"http://0x/", "http://0.0.0.0/"},
    {"http://1.2.3.09/", nullptr},
    // Hosts that cannot be.
    {"http://exa mple.com/", nullptr},
    {"http://exa%20mple.com/", nullptr},
    {"http://a<b/", nullptr},
    {"http://", nullptr},
    {"http://user@/", nullptr},
    {"https://:443/", nullptr},
    // Credentials.
    {"https://user:pa ss@host/", "https://user:pa%20ss@host/"},
    {"https://a@b@host/", "https://a%40b@host/"},
    {"https://:@host/", "https://host/"},
    // Slashes and white space as browsers forgive them.
    {"http:/example.com/x", "http://example.com/x"},
    {"http:example.com", "http://example.com/"},
    {"http:\\\\example.com\\a\\b", "http://example.com/a/b"},
    {"  \thttp://ex\nample.com/ \x01", "http://example.com/"},
    // Paths, queries and fragments.
    {"http://example.com/a b?c d#e f", "http://example.com/a%20b?c%20d#e%20f"},
    {"http://example.com/?a'b", "http://example.com/?a%27b"},
    {"http://example.com/%2e%2E/x", "http://example.com/x"},
    {"http://example.com/a/..", "http://example.com/"},
    {"http://example.com/a/%2e", "http://example.com/a/"},
    {"http://example.com/a/b/../../..", "http://example.com/"},
    {"http://example.com/{x}^", "http://example.com/%7Bx%7D%5E"},
    {"http://example.com/\xE4\xBD\xA0", "http://example.com/%E4%BD%A0"},
    {"http://h/?", "http://h/?"},
    {"http://h/#", "http://h/#"},
    {"http://h/?a#b#c", "http://h/?a#b#c"},
    // Schemes without host rules.
    {"mailto:User@Example.com", "mailto:User@Example.com"},
    {"foo://Host/Path?a'b", "foo://Host/Path?a'b"},
    {"foo://", "foo://"},
    {"foo:/.//p", "foo:/.//p"},
    {"data:text/plain,a b", "data:text/plain,a b"},
    // Spaces ending an opaque path go when a query or fragment follows.
    {"non-special:opaque  ?hi", "non-special:opaque?hi"},
    {"non-special:opaque  #hi", "non-special:opaque#hi"},
    {"non-special:opaque  x?hi", "non-special:opaque  x?hi"},
    {"file:///home/u/a.txt", "file:///home/u/a.txt"},
    {"file://localhost/etc", "file:///etc"},
    // Not absolute.
    {"example.com", nullptr},
    {"//example.com/", nullptr},
    {"", nullptr},
    {"1http://x/", nullptr},
};

TEST(NetUrl, ParsesAndSerialisesLikeBrowsers) {
  for (const auto& c : kParseCases) {
    auto url = Url::parse(c.input);
    if (c.href == nullptr) {
      EXPECT_FALSE(url.ok()) << c.input << " gave " << (url.ok() ? url->href() : "");
      if (!url.ok()) {
        EXPECT_EQ(url.error().message().rfind("invalid URL: ", 0), 0u) << url.error().message();
      }
    } else {
      ASSERT_TRUE(url.ok()) << c.input << ": " << url.error().chain();
      EXPECT_EQ(url->href(), c.href) << c.input;
      // A serialisation parses back to itself.
      auto again = Url::parse(url->href());
      ASSERT_TRUE(again.ok()) << url->href();
      EXPECT_EQ(again->href(), url->href());
    }
  }
}

TEST(NetUrl, ComponentsAreExposed) {
  auto url = Url::parse("https://u:p@[2001:db8::1]:8443/a/b?q=1#f");
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_EQ(url->username(), "u");
  EXPECT_EQ(url->password(), "p");
  EXPECT_EQ(url->host_kind(), HostKind::ipv6);
  EXPECT_EQ(url->host(), "[2001:db8::1]");
  EXPECT_EQ(url->host_for_connect(), "2001:db8::1");
  EXPECT_EQ(url->port(), 8443);
  EXPECT_EQ(url->path(), "/a/b");
  EXPECT_EQ(url->query(), "q=1");
  EXPECT_EQ(url->fragment(), "f");
  EXPECT_EQ(url->request_target(), "/a/b?q=1");

  auto plain = Url::parse("http://LOCALHOST");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->host_kind(), HostKind::domain);
  EXPECT_EQ(plain->host(), "localhost");
  EXPECT_EQ(plain->port(), std::nullopt);
  EXPECT_EQ(plain->port_or_default(), 80);
  EXPECT_FALSE(plain->query().has_value());
  EXPECT_FALSE(plain->fragment().has_value());

  auto empty_query = Url::parse("http://h/?#");
  ASSERT_TRUE(empty_query.ok());
  EXPECT_EQ(empty_query->query(), "");
  EXPECT_EQ(empty_query->fragment(), "");

  auto v4 = Url::parse("ws://127.0.0.1:9222/devtools/page/AB-1");
  ASSERT_TRUE(v4.ok());
  EXPECT_EQ(v4->host_kind(), HostKind::ipv4);
  EXPECT_EQ(v4->port(), 9222);

  auto opaque = Url::parse("mailto:x@y");
  ASSERT_TRUE(opaque.ok());
  EXPECT_FALSE(opaque->has_host());
  EXPECT_TRUE(opaque->has_opaque_path());
}

TEST(NetUrl, SettersRewriteOneComponent) {
  struct Case {
    const char* base;
    const char* scheme;
    const char* path;
    const char* query;
    const char* href;
  };
  const Case cases[] = {
      {"https://h:8443/api?x=1#frag", "wss", "/socket.io/", "EIO=4&transport=websocket",
       "wss://h:8443/socket.io/?EIO=4&transport=websocket#frag"},
      {"http://h", "ws", "/socket.io/", "EIO=4", "ws://h/socket.io/?EIO=4"},
      {"http://[::1]:8080/x", "ws:", "/socket.io/", "?EIO=4", "ws://[::1]:8080/socket.io/?EIO=4"},
      {"http://h:443/", "https", "a/../b c", "q r", "https://h/b%20c?q%20r"},
      {"https://h/", "http", "\\x\\y", "'", "http://h/x/y?%27"},
      {"foo://h/p", "bar", "/q", "'", "bar://h/q?'"},
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.base);
    ASSERT_TRUE(url.ok()) << c.base;
    ASSERT_TRUE(url->set_scheme(c.scheme).ok()) << c.base;
    url->set_path(c.path);
    url->set_query(c.query);
    EXPECT_EQ(url->href(), c.href) << c.base;
  }

  auto url = Url::parse("https://h/p?q#f");
  ASSERT_TRUE(url.ok());
  // Changes across scheme families are refused and change nothing.
  EXPECT_FALSE(url->set_scheme("foo").ok());
  EXPECT_FALSE(url->set_scheme("1x").ok());
  EXPECT_FALSE(url->set_scheme("").ok());
  EXPECT_EQ(url->href(), "https://h/p?q#f");
  url->set_query("");
  EXPECT_EQ(url->href(), "https://h/p#f");
  url->set_query("?");
  EXPECT_EQ(url->href(), "https://h/p?#f");
  url->clear_query();
  url->set_fragment("/?mode=app&window=a b");
  EXPECT_EQ(url->href(), "https://h/p#/?mode=app&window=a%20b");
  url->set_fragment("");
  EXPECT_EQ(url->href(), "https://h/p");

  auto opaque = Url::parse("mailto:x");
  ASSERT_TRUE(opaque.ok());
  opaque->set_path("/y");
  EXPECT_EQ(opaque->href(), "mailto:x");
}

TEST(NetUrl, OriginsCompareSchemeHostAndPort) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"https://Example.com:443/x", "https://example.com/y?z#w", true},
      {"https://example.com/", "https://example.com:8443/", false},
      {"https://example.com/", "http://example.com/", false},
      {"https://example.com/", "https://www.example.com/", false},
      {"http://0x7f.1/", "http://127.0.0.1:80/", true},
      {"http://[0::1]/", "http://[::1]/", true},
      {"mailto:a", "mailto:a", false},
      {"file:///a", "file:///a", false},
  };
  for (const auto& c : cases) {
    auto a = Url::parse(c.a);
    auto b = Url::parse(c.b);
    ASSERT_TRUE(a.ok() && b.ok()) << c.a << " " << c.b;
    EXPECT_EQ(a->same_origin(*b), c.same) << c.a << " vs " << c.b;
  }
  EXPECT_EQ(Url::parse("https://Example.com:8443/x?y").value().origin(), "https://example.com:8443");
  EXPECT_EQ(Url::parse("wss://[::1]:443/").value().origin(), "wss://[::1]");
  EXPECT_EQ(Url::parse("mailto:a").value().origin(), "null");
}

TEST(NetUrl, FormEncodingReadsAndWrites) {
  const FormPairs decoded = common::net::form_decode("a=1&b=x+y&&c&d=%E4%BD%A0&e=%zz&f=%FF&a=2&=v");
  const FormPairs expected = {{"a", "1"}, {"b", "x y"}, {"c", ""},           {"d", "\xE4\xBD\xA0"},
                              {"e", "%zz"}, {"f", "\xEF\xBF\xBD"}, {"a", "2"}, {"", "v"}};
  EXPECT_EQ(decoded, expected);
  EXPECT_TRUE(common::net::form_decode("").empty());

  // Ill-formed UTF-8 after decoding: each maximal ill-formed subpart is one U+FFFD.
  const std::string R = "\xEF\xBF\xBD";
  const std::pair<const char*, std::string> lossy[] = {
      {"a=%E0%80%80", R + R + R},                // overlong: no valid prefix, three bytes
      {"a=%F0%9F%98", R},                        // a truncated four-byte sequence
      {"a=%F0%9F%98x", R + "x"},
      {"a=%F0%9F%98%80", "\xF0\x9F\x98\x80"},  // complete, kept
      {"a=%ED%A0%80", R + R + R},                // a surrogate
      {"a=%C0%AF", R + R},
      {"a=%80%80", R + R},
  };
  for (const auto& [text, value] : lossy) {
    const FormPairs expect = {{"a", value}};
    EXPECT_EQ(common::net::form_decode(text), expect) << text;
  }

  EXPECT_EQ(common::net::form_encode({{"mode", "app"}, {"window", "a b/\xC3\xA9*-._~+&="}}),
            "mode=app&window=a+b%2F%C3%A9*-._%7E%2B%26%3D");
  // Writing then reading gives the pairs back.
  const FormPairs pairs = {{"k y", "v&=+%"}, {"\xE4\xBD\xA0", ""}};
  EXPECT_EQ(common::net::form_decode(common::net::form_encode(pairs)), pairs);
}

}  // namespace
