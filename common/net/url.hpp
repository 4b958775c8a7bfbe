// Absolute URLs parsed and written the way web browsers do: scheme and host
// lower-cased, international host names in their ASCII form, IPv4 numbers in
// any of the browser forms, IPv6 addresses compressed inside brackets, default
// ports dropped, dot segments removed and disallowed characters
// percent-encoded per component.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/core/error.hpp"

namespace common::net {

enum class HostKind {
  none,    // no host at all ("mailto:x", "data:...")
  empty,   // an empty host ("file:///p", "foo://")
  domain,  // an ASCII domain after IDNA processing
  ipv4,
  ipv6,
  opaque,  // the host of a scheme without host rules, kept percent-encoded
};

class Url {
public:
  // Parses an absolute URL. Leading and trailing spaces and control characters
  // are dropped and tabs and line breaks removed first, as browsers do.
  static Result<Url> parse(std::string_view input);

  // The whole serialisation.
  const std::string& href() const noexcept { return href_; }

  // Without the ":".
  const std::string& scheme() const noexcept { return scheme_; }
  const std::string& username() const noexcept { return username_; }
  const std::string& password() const noexcept { return password_; }
  HostKind host_kind() const noexcept { return host_kind_; }
  bool has_host() const noexcept { return host_kind_ != HostKind::none; }
  // The serialised host: IPv6 with its brackets, empty when there is none.
  const std::string& host() const noexcept { return host_; }
  // The host as a resolver or a socket wants it: IPv6 without brackets.
  std::string host_for_connect() const;
  // The explicit port; a port equal to the scheme's default is never kept.
  std::optional<std::uint16_t> port() const noexcept { return port_; }
  // The explicit port, else the scheme's default port, else none.
  std::optional<std::uint16_t> port_or_default() const noexcept;
  // The serialised path ("/" at least for http, https, ws, wss, ftp, file).
  const std::string& path() const noexcept { return path_; }
  bool has_opaque_path() const noexcept { return opaque_path_; }
  // Without the "?" / "#"; none when absent (an empty one is present).
  const std::optional<std::string>& query() const noexcept { return query_; }
  const std::optional<std::string>& fragment() const noexcept { return fragment_; }
  // The path and query as sent in an HTTP request line.
  std::string request_target() const;

  // True for http, https, ws, wss, ftp and file.
  bool is_special() const noexcept;

  // The origin as browsers serialise it: "scheme://host[:port]", or "null"
  // for schemes without a tuple origin.
  std::string origin() const;
  // Same scheme, host and port, for schemes with a tuple origin.
  bool same_origin(const Url& other) const noexcept;

  // Replaces the scheme (a trailing ":" is allowed). Refused, leaving the URL
  // unchanged, when the text is no scheme or when the change would move
  // between a scheme with host rules and one without, or into or out of
  // "file" with credentials or a port. A port that equals the new scheme's
  // default is dropped.
  Result<void> set_scheme(std::string_view scheme);
  // Replaces the whole path, with dot segments resolved and characters
  // encoded as the parser would. Ignored for a URL with an opaque path.
  void set_path(std::string_view path);
  // Replaces the query; a leading "?" is dropped. Empty text removes it.
  void set_query(std::string_view query);
  void clear_query();
  // Replaces the fragment; a leading "#" is dropped. Empty text removes it.
  void set_fragment(std::string_view fragment);
  void clear_fragment();

  friend bool operator==(const Url& a, const Url& b) noexcept { return a.href_ == b.href_; }

private:
  Url() = default;
  void rebuild();

  std::string scheme_;
  std::string username_;
  std::string password_;
  HostKind host_kind_ = HostKind::none;
  std::string host_;
  std::optional<std::uint16_t> port_;
  std::string path_;
  bool opaque_path_ = false;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
  std::string href_;
};

// The default port of a scheme (http 80, https 443, ws 80, wss 443, ftp 21).
std::optional<std::uint16_t> default_port(std::string_view scheme) noexcept;

// application/x-www-form-urlencoded. Reading splits on "&", drops empty
// pieces, splits each at its first "=", turns "+" into a space and decodes
// percent escapes (each maximal ill-formed UTF-8 subpart becomes one U+FFFD,
// as common::text reads it). Writing keeps ASCII letters, digits and "*-._",
// turns a space into "+" and escapes every other byte.
using FormPairs = std::vector<std::pair<std::string, std::string>>;
FormPairs form_decode(std::string_view text);
std::string form_encode(const FormPairs& pairs);

}  // namespace common::net
