// The viewer's workspace commands (uploads, folder listings, menus, window
// resizes, style sheets) and the pages' request payloads as they arrive in
// JSON: each reader ends in a command or an error text. An array is also
// played as a sequence of upload commands against one open request, and as
// answers to one shown menu.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "bridge/formats/directories.hpp"
#include "bridge/formats/files.hpp"
#include "bridge/formats/menus.hpp"
#include "bridge/formats/native_dialogs.hpp"
#include "bridge/formats/styles.hpp"
#include "bridge/formats/window_resize.hpp"
#include "common/json/json.hpp"

namespace {

template <class R>
void must_say_why(const common::Result<R>& r) {
  if (!r.ok() && r.error().message().empty()) std::abort();
}

const common::json::Uuid stream = *common::json::Uuid::parse("6f1c2a3b-4d5e-4f60-8a71-92b3c4d5e6f7");

// Plays the elements of `commands` against a fresh request, with the request's
// own stream and id filled in where an element leaves them out.
void play_uploads(const common::json::Value& commands) {
  static const std::filesystem::path root = std::filesystem::temp_directory_path() / "workspace-commands-fuzz";
  bridge::files::Uploads uploads(root);
  auto opened = bridge::files::open_request(uploads, stream, {true, ""});
  if (!opened.ok() || !uploads.pending) return;
  const std::string id = uploads.pending->id.to_string();
  for (auto command : commands) {
    if (command.is_object()) {
      if (!command.contains("stream")) command["stream"] = stream.to_string();
      if (!command.contains("id")) command["id"] = id;
    }
    auto outcome = bridge::files::handle_command(uploads, command);
    must_say_why(outcome);
    if (outcome.ok() && outcome->files && !outcome->files->empty() && uploads.pending)
      bridge::files::complete_upload(uploads, stream, uploads.pending->id, uploads.pending->last_sequence, false);
  }
}

void play_menu(const common::json::Value& answers, const bridge::menus::Menu& menu) {
  std::optional<bridge::menus::PendingMenu> slot;
  if (!bridge::menus::open_request(slot, stream, menu).ok()) return;
  for (const auto& answer : answers) must_say_why(bridge::menus::handle_command(slot, answer));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  must_say_why(bridge::native_dialogs::Picker<bridge::files::Options>::from_json(text));
  must_say_why(bridge::native_dialogs::Picker<bridge::directories::Options>::from_json(text));
  must_say_why(bridge::native_dialogs::External::from_json(text));
  if (auto menu = bridge::menus::Menu::from_json(text); menu.ok()) must_say_why(bridge::menus::validate_items(*menu));
  auto value = common::json::parse_json_value(text);
  if (!value.ok()) {
    must_say_why(bridge::files::decode_chunk(text));
    return 0;
  }
  must_say_why(bridge::files::read_command(*value));
  must_say_why(bridge::directories::read_command(*value));
  must_say_why(bridge::menus::read_command(*value));
  if (auto resize = bridge::window_resize::formats::read_command(*value); resize.ok())
    must_say_why(bridge::window_resize::formats::check_request(*resize));
  if (value->is_object() && value->contains("sheets")) must_say_why(bridge::styles::parse_styles((*value)["sheets"]));
  bridge::styles::SheetTable table;
  if (value->is_object() && value->contains("method") && (*value)["method"].is_string())
    must_say_why(bridge::styles::parse_sheet_event(table, (*value)["method"].get<std::string>(),
                                                   value->contains("params") ? (*value)["params"] : common::json::Value()));
  if (value->is_array()) {
    play_uploads(*value);
    bridge::menus::Menu menu{stream, {{"0", "", "a", bridge::menus::Kind::normal, true, false, ""},
                                      {"1", "0", "b", bridge::menus::Kind::checkbox, true, true, ""}}};
    play_menu(*value, menu);
  }
  return 0;
}
