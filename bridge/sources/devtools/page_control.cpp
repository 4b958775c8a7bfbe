#include "bridge/sources/devtools/page_control.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "bridge/formats/dialogs.hpp"
#include "bridge/formats/directories.hpp"
#include "bridge/formats/files.hpp"
#include "bridge/formats/media/video.hpp"
#include "bridge/formats/menus.hpp"
#include "bridge/sources/devtools/json_object.hpp"
#include "bridge/sources/devtools/native_routing.hpp"
#include "common/json/json.hpp"

namespace bridge::dom {
namespace {

using boost::asio::awaitable;
using common::Result;

using Messages = std::vector<Value>;

awaitable<Result<Messages>> video_signal(PageState& page, const Value& command) {
  auto checked = media::validate_video_message(command, media::VideoDirection::viewer_to_page);
  if (!checked) co_return std::move(checked).error();
  auto value = co_await cdp::evaluate(page.session, video_expression(command));
  if (!value) co_return std::move(value).error();
  co_return Messages{};
}

awaitable<Result<Messages>> respond_dialog(PageState& page, const Value& command) {
  auto reply = dialogs::Reply::from_json_value(command);
  if (!reply) co_return std::move(reply).error();
  FileDialogs& dialogs = *page.dialogs;
  if (!dialogs.dialog || *dialogs.dialog != reply->dialog_id || members::units(reply->prompt_text) > max_prompt_units)
    co_return common::fail(std::string(dialogs::stale_text));
  Value params{{"accept", reply->accept}, {"promptText", reply->prompt_text}};
  auto answered = co_await cdp::command(page.session, "Page.handleJavaScriptDialog", std::move(params));
  if (!answered) co_return std::move(answered).error();
  dialogs.dialog.reset();
  co_return Messages{dialogs::dialog_message(page.stream, nullptr)};
}

// An upload for the file input whose chooser the page opened.
awaitable<Result<Messages>> chooser_upload(PageState& page, const Value& command) {
  auto id = common::json::from_value<Uuid>(members::member(command, "id"));
  if (!id) co_return std::move(id).error();
  const Value& sequence_value = members::member(command, "sequence");
  if (!is_sequence_number(sequence_value)) co_return common::fail("invalid sequence");
  const std::uint64_t sequence = sequence_value.get<std::uint64_t>();
  FileDialogs& dialogs = *page.dialogs;
  auto outcome = files::handle_command(dialogs.uploads, command);
  if (!outcome) co_return std::move(outcome).error();
  Messages messages = std::move(outcome->messages);
  if (!outcome->files || !dialogs.chooser || dialogs.chooser->id != *id) co_return messages;

  Value paths = Value::array();
  for (const auto& path : *outcome->files) paths.push_back(path.string());
  Value params{{"backendNodeId", dialogs.chooser->backend_node_id}, {"files", std::move(paths)}};
  auto given = co_await cdp::command(page.session, "DOM.setFileInputFiles", std::move(params));
  for (auto& m : files::complete_upload(dialogs.uploads, page.stream, *id, sequence, given.ok()))
    messages.push_back(std::move(m));
  dialogs.chooser.reset();
  co_return messages;
}

// Answers to a native menu, folder picker or file request of the page or of
// the application's main process.
awaitable<Result<Messages>> native_menu(PageState& page, const Value& command) {
  native_dialogs::NativeDialogs& native = *page.native;
  auto outcome = menus::handle_command(native.menus, command);
  if (!outcome) co_return std::move(outcome).error();
  auto* finished = std::get_if<menus::Finished>(&*outcome);
  if (finished == nullptr) co_return Messages{};
  const Uuid menu_id = finished->menu_id;
  const Value item = finished->item ? Value(*finished->item) : Value(nullptr);
  auto completed = co_await native_dialogs::complete_request(native, page.session, menu_id,
                                                             native::NativeRequestKind::menu, item);
  native.started.erase(menu_id);
  Messages messages;
  messages.push_back(std::move(finished->message));
  if (!completed) messages.push_back(devtools::object("type", "error", "message", std::string(menu_failed)));
  co_return messages;
}

Value path_list(const std::vector<std::string>& paths) {
  Value list = Value::array();
  for (const auto& path : paths) list.push_back(path);
  return list;
}

awaitable<Result<Messages>> native_directory(PageState& page, const Value& command, const Uuid& id) {
  native_dialogs::NativeDialogs& native = *page.native;
  auto outcome = directories::handle_command(native.directory_request, command);
  if (!outcome) co_return std::move(outcome).error();
  Messages messages = std::move(outcome->messages);
  if (!outcome->selection || !native.native_directory_request || native.native_directory_request->viewer_id != id)
    co_return messages;
  const native_dialogs::ActiveRequest active = *native.native_directory_request;
  const Value paths = path_list(*outcome->selection);
  auto completed = co_await native_dialogs::complete_request(native, page.session, active.request_id,
                                                             native::NativeRequestKind::directory, paths);
  const bool accepted = completed.ok();
  for (auto& m : directories::complete_request(native.directory_request, page.stream, active.viewer_id, accepted))
    messages.push_back(std::move(m));
  // A refused selection leaves the picker open for the viewer's next choice.
  if (accepted) native.native_directory_request.reset();
  co_return messages;
}

awaitable<Result<Messages>> native_upload(PageState& page, const Value& command) {
  native_dialogs::NativeDialogs& native = *page.native;
  const Value& sequence_value = members::member(command, "sequence");
  if (!is_sequence_number(sequence_value)) co_return common::fail("invalid sequence");
  const std::uint64_t sequence = sequence_value.get<std::uint64_t>();
  auto outcome = files::handle_command(native.uploads, command);
  if (!outcome) co_return std::move(outcome).error();
  Messages messages = std::move(outcome->messages);
  if (!outcome->files || !native.native_file_request) co_return messages;
  const native_dialogs::ActiveRequest active = *native.native_file_request;
  std::vector<std::string> texts;
  for (const auto& path : *outcome->files) texts.push_back(path.string());
  const Value paths = path_list(texts);
  auto completed = co_await native_dialogs::complete_request(native, page.session, active.request_id,
                                                             native::NativeRequestKind::file, paths);
  for (auto& m : files::complete_upload(native.uploads, page.stream, active.viewer_id, sequence, completed.ok()))
    messages.push_back(std::move(m));
  native.native_file_request.reset();
  co_return messages;
}

awaitable<Result<Messages>> native_answer(PageState& page, const Value& command, formats::ControlKind kind) {
  if (kind == formats::ControlKind::native_menu) co_return co_await native_menu(page, command);
  auto id = common::json::from_value<Uuid>(members::member(command, "id"));
  if (!id) co_return std::move(id).error();
  if (kind == formats::ControlKind::directory_picker) co_return co_await native_directory(page, command, *id);
  co_return co_await native_upload(page, command);
}

awaitable<Result<void>> route_control(PageState& page, const Value& command, formats::ControlKind kind) {
  if (!page.active) co_return common::fail(std::string(stale_view));
  if (members::member(command, "stream") != Value(page.stream.to_string()))
    co_return common::fail(std::string(stale_view));

  Result<Messages> messages = Messages{};
  if (kind == formats::ControlKind::canvas_video) {
    messages = co_await video_signal(page, command);
  } else if (page.native && native_dialogs::owns_command(*page.native, kind, command)) {
    messages = co_await native_answer(page, command, kind);
  } else if (!page.dialogs) {
    co_return common::fail(std::string(chooser_not_ready));
  } else if (kind == formats::ControlKind::respond_dialog) {
    messages = co_await respond_dialog(page, command);
  } else {
    messages = co_await chooser_upload(page, command);
  }
  if (!messages) co_return std::move(messages).error();
  for (auto& m : *messages) page.outgoing.push_back(std::move(m));
  co_return common::ok();
}

}  // namespace

std::string video_expression(const Value& command) {
  return "Promise.resolve(window.__ovBridge?.video(" + common::json::write(command) + ")).then(()=>true)";
}

bool is_sequence_number(const Value& sequence) { return sequence.is_number_unsigned(); }

awaitable<Result<void>> handle_control(PageState& page, const formats::PageControl& control) {
  auto routed = route_control(page, control.command, control.kind);
  co_return co_await std::move(routed);
}

}  // namespace bridge::dom
