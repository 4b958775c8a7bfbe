// Invite links: the web workspace address that opens the remote-control page
// for this device and connects it at once.
#pragma once

#include <string>
#include <string_view>

namespace links {

// The stream mode an invite link asks for.
struct LinkMode {
  enum class Kind { None, Screen, App };
  Kind kind = Kind::None;
  std::string app;  // application keyword or executable name (App only)

  static LinkMode none() { return {}; }
  static LinkMode screen() { return {Kind::Screen, {}}; }
  static LinkMode app_named(std::string name) { return {Kind::App, std::move(name)}; }

  friend bool operator==(const LinkMode&, const LinkMode&) = default;
};

// Percent-encodes the UTF-8 bytes of `text`, keeping only A-Z a-z 0-9 - . _ ~.
std::string encode_component(std::string_view text);

// base + "/#/remote?connect=1&device=...&password=..." (trailing '/' of base removed,
// device and password trimmed and encoded).
std::string base_invite_link(std::string_view base, std::string_view device, std::string_view password);

// The link for a stream mode: the base link plus "&mode=screen" or "&mode=app&app=<name>".
std::string invite_link(std::string_view base, std::string_view device, std::string_view password,
                        const LinkMode& mode);

}  // namespace links
