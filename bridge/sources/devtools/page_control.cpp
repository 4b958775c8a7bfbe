#include "bridge/sources/devtools/page_control.hpp"

#include <utility>
#include <vector>

#include "bridge/formats/dialogs.hpp"
#include "bridge/formats/files.hpp"
#include "bridge/formats/media/video.hpp"
#include "common/json/json.hpp"

namespace bridge::dom {
namespace {

using boost::asio::awaitable;
using common::Result;

using Messages = std::vector<Value>;

std::string_view text_member(const Value& command, std::string_view name) {
  const Value& v = members::member(command, name);
  return v.is_string() ? std::string_view(v.get_ref<const std::string&>()) : std::string_view();
}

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

}  // namespace

std::string video_expression(const Value& command) {
  return "Promise.resolve(window.__ovBridge?.video(" + common::json::write(command) + ")).then(()=>true)";
}

bool is_sequence_number(const Value& sequence) { return sequence.is_number_unsigned(); }

awaitable<Result<void>> handle_control(PageState& page, const Value& command) {
  if (!page.active) co_return common::fail(std::string(stale_view));
  if (members::member(command, "stream") != Value(page.stream.to_string()))
    co_return common::fail(std::string(stale_view));

  const std::string_view type = text_member(command, "type");
  Result<Messages> messages = Messages{};
  if (type == "canvas-video") {
    messages = co_await video_signal(page, command);
  } else if (page.native) {
    // Answers to native pickers and menus go through the native routing,
    // which is not wired into this page state yet.
    co_return common::fail("native answers are not wired");
  } else if (!page.dialogs) {
    co_return common::fail(std::string(chooser_not_ready));
  } else if (type == "respond-dialog") {
    messages = co_await respond_dialog(page, command);
  } else {
    messages = co_await chooser_upload(page, command);
  }
  if (!messages) co_return std::move(messages).error();
  for (auto& m : *messages) page.outgoing.push_back(std::move(m));
  co_return common::ok();
}

}  // namespace bridge::dom
