#include "host/formats/links.hpp"

#include "common/core/encodings.hpp"
#include "common/core/text.hpp"

namespace links {

using common::text::trim;

std::string encode_component(std::string_view text) {
  return common::encoding::percent_encode(text);
}

std::string base_invite_link(std::string_view base, std::string_view device, std::string_view password) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string link(base);
  link += "/#/remote?connect=1&device=";
  link += encode_component(trim(device));
  link += "&password=";
  link += encode_component(trim(password));
  return link;
}

std::string invite_link(std::string_view base, std::string_view device, std::string_view password,
                        const LinkMode& mode) {
  std::string link = base_invite_link(base, device, password);
  switch (mode.kind) {
    case LinkMode::Kind::None:
      break;
    case LinkMode::Kind::Screen:
      link += "&mode=screen";
      break;
    case LinkMode::Kind::App:
      link += "&mode=app&app=";
      link += encode_component(trim(mode.app));
      break;
  }
  return link;
}

}  // namespace links
