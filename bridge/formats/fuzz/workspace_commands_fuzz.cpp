// The viewer's workspace commands (uploads, folder listings, menus, window
// resizes, style sheets) as they arrive in JSON: each reader ends in a command
// or an error text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "bridge/formats/directories.hpp"
#include "bridge/formats/files.hpp"
#include "bridge/formats/menus.hpp"
#include "bridge/formats/styles.hpp"
#include "bridge/formats/window_resize.hpp"
#include "common/json/json.hpp"

namespace {

template <class R>
void must_say_why(const common::Result<R>& r) {
  if (!r.ok() && r.error().message().empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = common::json::parse_json_value(text);
  if (!value.ok()) {
    must_say_why(bridge::files::decode_chunk(text));
    return 0;
  }
  must_say_why(bridge::files::read_command(*value));
  must_say_why(bridge::directories::read_command(*value));
  must_say_why(bridge::menus::read_command(*value));
  if (auto resize = bridge::window_resize::read_command(*value); resize.ok())
    must_say_why(bridge::window_resize::check_request(*resize));
  if (value->is_object() && value->contains("sheets")) must_say_why(bridge::styles::parse_styles((*value)["sheets"]));
  return 0;
}
