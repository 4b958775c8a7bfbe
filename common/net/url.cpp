#include "common/net/url.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>

#include <boost/url/ipv6_address.hpp>

#include "common/core/text.hpp"

namespace common::net {
namespace {

constexpr std::string_view kInvalid = "invalid URL: ";

Error url_error(std::string_view reason) {
  std::string m(kInvalid);
  m += reason;
  return Error(std::move(m));
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return lower(c) - 'a' + 10;
}

std::string to_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = lower(c);
  return out;
}

bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// Percent-encode sets, each a superset of the one before it.
bool in_c0_set(unsigned char b) { return b < 0x20 || b > 0x7E; }
bool in_fragment_set(unsigned char b) {
  return in_c0_set(b) || b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
}
bool in_query_set(unsigned char b) {
  return in_c0_set(b) || b == ' ' || b == '"' || b == '#' || b == '<' || b == '>';
}
bool in_special_query_set(unsigned char b) { return in_query_set(b) || b == '\''; }
bool in_path_set(unsigned char b) {
  return in_query_set(b) || b == '?' || b == '^' || b == '`' || b == '{' || b == '}';
}
bool in_userinfo_set(unsigned char b) {
  return in_path_set(b) || b == '/' || b == ':' || b == ';' || b == '=' || b == '@' ||
         (b >= '[' && b <= ']') || b == '|';
}

template <class Set>
void append_encoded(std::string& out, std::string_view s, Set in_set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : s) {
    auto b = static_cast<unsigned char>(ch);
    if (in_set(b)) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else {
      out += ch;
    }
  }
}

template <class Set>
std::string encoded(std::string_view s, Set in_set) {
  std::string out;
  append_encoded(out, s, in_set);
  return out;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Drops leading and trailing C0 controls and spaces and removes every tab and
// line break.
std::string clean_input(std::string_view in, bool trim) {
  if (trim) {
    while (!in.empty() && static_cast<unsigned char>(in.front()) <= 0x20) in.remove_prefix(1);
    while (!in.empty() && static_cast<unsigned char>(in.back()) <= 0x20) in.remove_suffix(1);
  }
  std::string out;
  out.reserve(in.size());
  for (char c : in)
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  return out;
}

bool forbidden_host_byte(unsigned char b) {
  switch (b) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}
bool forbidden_domain_byte(unsigned char b) {
  return forbidden_host_byte(b) || b <= 0x1F || b == '%' || b == 0x7F;
}

// --- IPv4 -----------------------------------------------------------------

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      break;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
  return parts;
}

bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  auto last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X'))
    return std::all_of(last.begin() + 2, last.end(), is_hex);
  return false;
}

// One part of an IPv4 address in decimal, octal ("0" prefix) or hex ("0x").
// Values above 2^32 are clamped, which is enough to fail the range check.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  std::uint64_t v = 0;
  for (char c : s) {
    int d;
    if (radix == 16) {
      if (!is_hex(c)) return std::nullopt;
      d = hex_value(c);
    } else {
      if (!is_digit(c) || c - '0' >= radix) return std::nullopt;
      d = c - '0';
    }
    v = v * static_cast<unsigned>(radix) + static_cast<unsigned>(d);
    if (v > (std::uint64_t{1} << 33)) v = std::uint64_t{1} << 33;
  }
  return v;
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> nums;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    nums.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < nums.size(); ++i)
    if (nums[i] > 255) return std::nullopt;
  const std::size_t n = nums.size();
  if (nums.back() >= (std::uint64_t{1} << (8 * (5 - n)))) return std::nullopt;
  std::uint64_t addr = nums.back();
  for (std::size_t i = 0; i + 1 < n; ++i) addr += nums[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (shift != 24) out += '.';
    out += std::to_string((addr >> shift) & 0xFF);
  }
  return out;
}

// --- IPv6 -----------------------------------------------------------------

std::optional<std::string> parse_ipv6(std::string_view inside) {
  auto parsed = boost::urls::parse_ipv6_address(inside);
  if (!parsed) return std::nullopt;
  auto bytes = parsed->to_bytes();
  std::array<unsigned, 8> pieces{};
  for (std::size_t i = 0; i < 8; ++i) pieces[i] = (unsigned{bytes[2 * i]} << 8) | bytes[2 * i + 1];
  // The first longest run of two or more zero pieces is compressed.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    std::string piece;
    unsigned v = pieces[i];
    do {
      piece.insert(piece.begin(), kHex[v & 0xF]);
      v >>= 4;
    } while (v != 0);
    out += piece;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// --- hosts ----------------------------------------------------------------

struct Host {
  HostKind kind = HostKind::none;
  std::string text;
};

// International names are processed the way browsers process them: UTS #46
// with nontransitional mapping and the bidi and joiner rules, but neither the
// hyphen rules, the STD3 character rules nor the DNS length limits.
struct IdnaCloser {
  void operator()(UIDNA* idna) const noexcept { uidna_close(idna); }
};
using IdnaPtr = std::unique_ptr<UIDNA, IdnaCloser>;

// The instance is immutable and may be used from any thread.
const UIDNA* browser_idna() {
  static const IdnaPtr idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    IdnaPtr p(uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                  UIDNA_NONTRANSITIONAL_TO_UNICODE,
                              &status));
    if (U_FAILURE(status)) p.reset();
    return p;
  }();
  return idna.get();
}

// What ICU reports although those rules are off: hyphens at the ends or in
// the third and fourth places, empty labels and names too long for DNS.
constexpr std::uint32_t kIgnoredIdnaErrors = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
                                             UIDNA_ERROR_HYPHEN_3_4 | UIDNA_ERROR_EMPTY_LABEL |
                                             UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;

std::string_view idna_error_text(std::uint32_t errors) {
  if (errors & UIDNA_ERROR_DISALLOWED) return "disallowed character";
  if (errors & (UIDNA_ERROR_PUNYCODE | UIDNA_ERROR_INVALID_ACE_LABEL)) return "invalid punycode label";
  if (errors & UIDNA_ERROR_LEADING_COMBINING_MARK) return "label starts with a combining mark";
  if (errors & UIDNA_ERROR_BIDI) return "mixes writing directions against the bidi rule";
  if (errors & UIDNA_ERROR_CONTEXTJ) return "joiner in a context that does not allow it";
  return "not a valid name";
}

Result<std::string> domain_to_ascii(const std::string& domain) {
  const bool ascii = std::all_of(domain.begin(), domain.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string low = to_lower(domain);
  bool punycode = false;
  for (auto label : split_dots(low))
    if (label.substr(0, 4) == "xn--") punycode = true;
  if (ascii && !punycode) return low;

  const UIDNA* idna = browser_idna();
  if (idna == nullptr) return url_error("invalid international domain name").caused_by("IDNA unavailable");
  // Bytes that are no UTF-8 become U+FFFD, which the mapping refuses.
  const std::string name = common::text::decode_utf8_lossy(domain);
  std::string out(name.size() + 16, '\0');
  for (;;) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t len = uidna_nameToASCII_UTF8(idna, name.data(), static_cast<int32_t>(name.size()), out.data(),
                                               static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && static_cast<std::size_t>(len) > out.size()) {
      out.assign(static_cast<std::size_t>(len), '\0');
      continue;
    }
    if (U_FAILURE(status)) return url_error("invalid international domain name").caused_by(u_errorName(status));
    if (const std::uint32_t errors = info.errors & ~kIgnoredIdnaErrors; errors != 0)
      return url_error("invalid international domain name").caused_by(std::string(idna_error_text(errors)));
    out.resize(static_cast<std::size_t>(len));
    return out;
  }
}

Result<Host> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return url_error("invalid IPv6 address");
    auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
    if (!v6) return url_error("invalid IPv6 address");
    return Host{HostKind::ipv6, std::move(*v6)};
  }
  if (!special) {
    for (char c : input)
      if (forbidden_host_byte(static_cast<unsigned char>(c))) return url_error("invalid host character");
    return Host{input.empty() ? HostKind::empty : HostKind::opaque, encoded(input, in_c0_set)};
  }
  auto ascii = domain_to_ascii(percent_decode(input));
  if (!ascii.ok()) return std::move(ascii).error();
  if (ascii->empty()) return url_error("empty host");
  for (char c : *ascii)
    if (forbidden_domain_byte(static_cast<unsigned char>(c))) return url_error("invalid host character");
  if (ends_in_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return url_error("invalid IPv4 address");
    return Host{HostKind::ipv4, std::move(*v4)};
  }
  return Host{HostKind::domain, std::move(*ascii)};
}

// --- paths ----------------------------------------------------------------

bool single_dot(std::string_view s) { return s == "." || to_lower(s) == "%2e"; }
bool double_dot(std::string_view s) {
  auto l = to_lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Parses a path (not starting with "?" or "#") into its serialisation.
std::string parse_path(std::string_view s, bool special) {
  auto is_sep = [special](char c) { return c == '/' || (special && c == '\\'); };
  std::vector<std::string> segs;
  if (s.empty()) return special ? "/" : "";
  if (is_sep(s.front())) s.remove_prefix(1);
  std::size_t start = 0;
  for (;;) {
    std::size_t end = start;
    while (end < s.size() && !is_sep(s[end])) ++end;
    const bool last = end == s.size();
    std::string seg = encoded(s.substr(start, end - start), in_path_set);
    if (double_dot(seg)) {
      if (!segs.empty()) segs.pop_back();
      if (last) segs.emplace_back();
    } else if (single_dot(seg)) {
      if (last) segs.emplace_back();
    } else {
      segs.push_back(std::move(seg));
    }
    if (last) break;
    start = end + 1;
  }
  std::string out;
  for (auto& seg : segs) {
    out += '/';
    out += seg;
  }
  if (out.empty() && special) out = "/";
  return out;
}

std::size_t scheme_length(std::string_view in) {
  if (in.empty() || !is_alpha(in[0])) return 0;
  std::size_t i = 1;
  while (i < in.size() && (is_alpha(in[i]) || is_digit(in[i]) || in[i] == '+' || in[i] == '-' || in[i] == '.'))
    ++i;
  return i;
}

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) noexcept {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

Result<Url> Url::parse(std::string_view raw) {
  const std::string in = clean_input(raw, true);
  const std::size_t slen = scheme_length(in);
  if (slen == 0 || slen >= in.size() || in[slen] != ':') return url_error("relative URL without a base");

  Url url;
  url.scheme_ = to_lower(std::string_view(in).substr(0, slen));
  const bool special = url.is_special();
  const bool file = url.scheme_ == "file";
  std::string_view rest = std::string_view(in).substr(slen + 1);
  auto is_sep = [special](char c) { return c == '/' || (special && c == '\\'); };

  const bool with_authority =
      (special && !file) || (rest.size() >= 2 && is_sep(rest[0]) && is_sep(rest[1]));
  if (with_authority) {
    std::size_t p = 0;
    if (special && !file) {
      while (p < rest.size() && is_sep(rest[p])) ++p;
    } else {
      p = 2;
    }
    std::size_t end = p;
    while (end < rest.size() && !is_sep(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
    std::string_view authority = rest.substr(p, end - p);
    rest.remove_prefix(end);

    if (!file) {
      const auto at = authority.rfind('@');
      if (at != std::string_view::npos) {
        std::string_view creds = authority.substr(0, at);
        authority.remove_prefix(at + 1);
        const auto colon = creds.find(':');
        // Earlier "@" belong to the credentials and are encoded there.
        url.username_ = encoded(creds.substr(0, colon), in_userinfo_set);
        if (colon != std::string_view::npos) url.password_ = encoded(creds.substr(colon + 1), in_userinfo_set);
        if (authority.empty()) return url_error("credentials without a host");
      }
    }
    // The port starts at the first ":" outside brackets.
    std::size_t colon = std::string_view::npos;
    bool bracket = false;
    for (std::size_t i = 0; i < authority.size(); ++i) {
      if (authority[i] == '[') bracket = true;
      if (authority[i] == ']') bracket = false;
      if (authority[i] == ':' && !bracket) {
        colon = i;
        break;
      }
    }
    std::string_view host_text = authority.substr(0, colon);
    if (file) {
      if (colon != std::string_view::npos) return url_error("a file URL has no port");
      if (host_text.empty()) {
        url.host_kind_ = HostKind::empty;
      } else {
        auto host = parse_host(host_text, true);
        if (!host.ok()) return std::move(host).error();
        url.host_kind_ = host->kind;
        url.host_ = host->text;
        if (url.host_ == "localhost") {
          url.host_kind_ = HostKind::empty;
          url.host_.clear();
        }
      }
    } else {
      if (host_text.empty() && special) return url_error("empty host");
      if (host_text.empty() && colon != std::string_view::npos) return url_error("port without a host");
      if (host_text.empty()) {
        url.host_kind_ = HostKind::empty;
      } else {
        auto host = parse_host(host_text, special);
        if (!host.ok()) return std::move(host).error();
        url.host_kind_ = host->kind;
        url.host_ = std::move(host->text);
      }
      if (colon != std::string_view::npos) {
        std::string_view port_text = authority.substr(colon + 1);
        if (!std::all_of(port_text.begin(), port_text.end(), is_digit)) return url_error("invalid port number");
        if (!port_text.empty()) {
          std::uint32_t port = 0;
          for (char c : port_text) {
            port = port * 10 + static_cast<std::uint32_t>(c - '0');
            if (port > 65535) return url_error("invalid port number");
          }
          if (default_port(url.scheme_) != port) url.port_ = static_cast<std::uint16_t>(port);
        }
      }
    }
  } else if (file) {
    url.host_kind_ = HostKind::empty;
  }

  const std::size_t path_end = std::min(rest.find('?'), rest.find('#'));
  std::string_view path_text = rest.substr(0, path_end);
  rest.remove_prefix(path_text.size());
  if (!special && !with_authority && !path_text.empty() && path_text.front() != '/') {
    url.opaque_path_ = true;
    // Spaces ending an opaque path are dropped when a query or fragment follows.
    if (!rest.empty())
      while (!path_text.empty() && path_text.back() == ' ') path_text.remove_suffix(1);
    url.path_ = encoded(path_text, in_c0_set);
  } else {
    url.path_ = parse_path(path_text, special);
  }

  if (!rest.empty() && rest.front() == '?') {
    const std::size_t hash = rest.find('#');
    std::string_view q = rest.substr(1, hash == std::string_view::npos ? std::string_view::npos : hash - 1);
    url.query_ = special ? encoded(q, in_special_query_set) : encoded(q, in_query_set);
    rest.remove_prefix(1 + q.size());
  }
  if (!rest.empty() && rest.front() == '#') url.fragment_ = encoded(rest.substr(1), in_fragment_set);

  url.rebuild();
  return url;
}

void Url::rebuild() {
  std::string out = scheme_;
  out += ':';
  if (host_kind_ != HostKind::none) {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) {
        out += ':';
        out += password_;
      }
      out += '@';
    }
    out += host_;
    if (port_) {
      out += ':';
      out += std::to_string(*port_);
    }
  } else if (!opaque_path_ && path_.size() > 1 && path_[0] == '/' && path_[1] == '/') {
    out += "/.";
  }
  out += path_;
  if (query_) {
    out += '?';
    out += *query_;
  }
  if (fragment_) {
    out += '#';
    out += *fragment_;
  }
  href_ = std::move(out);
}

std::string Url::host_for_connect() const {
  if (host_kind_ == HostKind::ipv6) return host_.substr(1, host_.size() - 2);
  return host_;
}

std::optional<std::uint16_t> Url::port_or_default() const noexcept {
  if (port_) return port_;
  return default_port(scheme_);
}

std::string Url::request_target() const {
  std::string out = path_.empty() ? "/" : path_;
  if (query_) {
    out += '?';
    out += *query_;
  }
  return out;
}

bool Url::is_special() const noexcept { return is_special_scheme(scheme_); }

std::string Url::origin() const {
  if (!is_special() || scheme_ == "file") return "null";
  std::string out = scheme_ + "://" + host_;
  if (port_) out += ":" + std::to_string(*port_);
  return out;
}

bool Url::same_origin(const Url& other) const noexcept {
  if (!is_special() || scheme_ == "file") return false;
  return scheme_ == other.scheme_ && host_ == other.host_ && port_ == other.port_;
}

Result<void> Url::set_scheme(std::string_view text) {
  std::string in = clean_input(text, false);
  const std::size_t len = scheme_length(in);
  if (len == 0 || (len < in.size() && in[len] != ':')) return url_error("invalid scheme");
  std::string scheme = to_lower(std::string_view(in).substr(0, len));
  if (is_special_scheme(scheme) != is_special()) return url_error("scheme change not allowed");
  if (scheme == "file" && (!username_.empty() || !password_.empty() || port_))
    return url_error("scheme change not allowed");
  if (scheme_ == "file" && host_kind_ == HostKind::empty) return url_error("scheme change not allowed");
  scheme_ = std::move(scheme);
  if (port_ && default_port(scheme_) == port_) port_.reset();
  rebuild();
  return ok();
}

void Url::set_path(std::string_view text) {
  if (opaque_path_) return;
  path_ = parse_path(clean_input(text, false), is_special());
  rebuild();
}

void Url::set_query(std::string_view text) {
  std::string in = clean_input(text, false);
  if (text.empty()) {
    clear_query();
    return;
  }
  std::string_view q = in;
  if (!q.empty() && q.front() == '?') q.remove_prefix(1);
  query_ = is_special() ? encoded(q, in_special_query_set) : encoded(q, in_query_set);
  rebuild();
}

void Url::clear_query() {
  query_.reset();
  rebuild();
}

void Url::set_fragment(std::string_view text) {
  std::string in = clean_input(text, false);
  if (text.empty()) {
    clear_fragment();
    return;
  }
  std::string_view f = in;
  if (!f.empty() && f.front() == '#') f.remove_prefix(1);
  fragment_ = encoded(f, in_fragment_set);
  rebuild();
}

void Url::clear_fragment() {
  fragment_.reset();
  rebuild();
}

// --- form encoding ----------------------------------------------------------

namespace {

std::string form_piece(std::string_view s) {
  std::string plus(s);
  std::replace(plus.begin(), plus.end(), '+', ' ');
  return common::text::decode_utf8_lossy(percent_decode(plus));
}

}  // namespace

FormPairs form_decode(std::string_view text) {
  FormPairs out;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto amp = text.find('&', start);
    if (amp == std::string_view::npos) amp = text.size();
    std::string_view piece = text.substr(start, amp - start);
    if (!piece.empty()) {
      const auto eq = piece.find('=');
      std::string_view name = piece.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
      out.emplace_back(form_piece(name), form_piece(value));
    }
    start = amp + 1;
  }
  return out;
}

std::string form_encode(const FormPairs& pairs) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto put = [](std::string& out, std::string_view s) {
    for (char ch : s) {
      auto b = static_cast<unsigned char>(ch);
      if (is_alpha(ch) || is_digit(ch) || ch == '*' || ch == '-' || ch == '.' || ch == '_') {
        out += ch;
      } else if (ch == ' ') {
        out += '+';
      } else {
        out += '%';
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
      }
    }
  };
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    put(out, name);
    out += '=';
    put(out, value);
  }
  return out;
}

}  // namespace common::net
