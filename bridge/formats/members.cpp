#include "bridge/formats/members.hpp"

#include "common/core/text.hpp"

namespace bridge::members {

namespace detail {
bool& redacting() {
  thread_local bool flag = false;
  return flag;
}
}  // namespace detail

std::string_view script_reply(std::string_view text) {
  constexpr std::string_view bom = "\xEF\xBB\xBF";
  while (text.starts_with(bom)) text.remove_prefix(bom.size());
  return common::text::trim(text);
}

}  // namespace bridge::members
