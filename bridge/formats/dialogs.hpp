// JavaScript dialogs of a captured page: the "dialog" message that shows one
// in the viewer and the viewer's reply.
#pragma once

#include <string>
#include <string_view>

#include "bridge/formats/members.hpp"

namespace bridge::dialogs {

using common::json::Uuid;
using common::json::Value;

struct Reply {
  std::string type;
  Uuid stream;
  Uuid dialog_id;
  bool accept = false;
  std::string prompt_text;

  static common::Result<Reply> from_json_value(const Value& value);
};
constexpr auto describe(common::json::For<Reply>) {
  using namespace common::json;
  return record<Reply>("Reply", required("type", &Reply::type), required("stream", &Reply::stream),
                       required("dialogId", &Reply::dialog_id), required("accept", &Reply::accept),
                       required("promptText", &Reply::prompt_text));
}

inline constexpr std::string_view stale_text = "对话框已失效。";

// The dialog object for a "Page.javascriptDialogOpening" event's params, under
// the desktop's own id: "invalid dialog" for a type other than alert, confirm,
// prompt or beforeunload; the message cut to 10000 and the default prompt to
// 1000 characters.
common::Result<Value> dialog_object(const Uuid& id, const Value& params);

// {"type":"dialog","stream","dialog"}; a null dialog clears it in the viewer.
Value dialog_message(const Uuid& stream, Value dialog);

}  // namespace bridge::dialogs
