#include "bridge/sources/devtools/file_chooser.hpp"

#include "bridge/sources/devtools/cdp.hpp"
#include "bridge/sources/devtools/json_object.hpp"

namespace bridge::dom {

awaitable<common::Result<ChooserOutcome>> handle_file_chooser(files::Uploads& uploads, cdp::CdpSession& session,
                                                             const Value& params, const Uuid& stream) {
  const Value* node = params.is_object() && params.contains("backendNodeId") ? &params.at("backendNodeId") : nullptr;
  if (node == nullptr || !node->is_number_unsigned() || node->get<std::uint64_t>() == 0)
    co_return common::fail("该文件入口未提供可用目标。");
  const std::uint64_t backend = node->get<std::uint64_t>();

  auto described = co_await cdp::command(session, "DOM.describeNode", devtools::object("backendNodeId", backend));
  if (!described) co_return std::move(described).error();
  Value attributes = Value::array();
  if (described->is_object() && described->contains("node") && (*described)["node"].is_object()) {
    const Value& n = (*described)["node"];
    if (n.contains("attributes") && n["attributes"].is_array()) attributes = n["attributes"];
  }
  // Pairs of (name, value); an odd last entry has no value.
  bool folder = false;
  std::string accept;
  bool accept_seen = false;
  for (std::size_t i = 0; i < attributes.size(); i += 2) {
    const Value& name = attributes[i];
    if (!name.is_string()) continue;
    if (name == "webkitdirectory") folder = true;
    if (name == "accept" && !accept_seen) {
      accept_seen = true;
      if (i + 1 < attributes.size() && attributes[i + 1].is_string()) accept = attributes[i + 1].get<std::string>();
    }
  }
  ChooserOutcome outcome;
  if (folder) {
    auto answered = co_await cdp::command(session, "DOM.setFileInputFiles",
                                          devtools::object("backendNodeId", backend, "files", Value::array()));
    if (!answered) co_return std::move(answered).error();
    outcome.messages.push_back(
        devtools::object("type", "error", "message", "此入口要求本地文件夹，请使用应用的远端目录选择入口。"));
    co_return outcome;
  }
  const bool multiple = params.contains("mode") && params["mode"] == "selectMultiple";
  auto opened = files::open_request(uploads, stream, {multiple, accept});
  if (!opened) co_return std::move(opened).error();
  for (const auto& m : *opened) {
    if (!m.is_object() || !m.contains("event") || m["event"] != "open") continue;
    if (m.contains("id") && m["id"].is_string())
      if (auto id = Uuid::parse(m["id"].get<std::string>())) outcome.routed = RoutedChooser{*id, backend};
    break;
  }
  if (!outcome.routed) co_return common::fail("文件请求创建失败。");
  outcome.messages = std::move(*opened);
  co_return outcome;
}

}  // namespace bridge::dom
