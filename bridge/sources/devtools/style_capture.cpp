#include "bridge/sources/devtools/style_capture.hpp"

#include "bridge/sources/devtools/cdp.hpp"
#include "bridge/sources/devtools/json_object.hpp"
#include "bridge/sources/devtools/page_scripts.hpp"
#include "common/core/encodings.hpp"

namespace bridge::styles {
namespace {

std::string wrapped(std::string_view call) {
  std::string text = "(()=>{";
  text += page_scripts::styles_bundle();
  text += ";return OVStyles.";
  text += call;
  text += ";})()";
  return text;
}

}  // namespace

awaitable<common::Result<Value>> capture_styles(cdp::CdpSession& session, const SheetTable& table) {
  std::map<std::string, Sheet> sheets;
  std::size_t total = 0;
  for (const auto& [id, header] : table) {
    auto read = co_await cdp::optional_resource(session, "CSS.getStyleSheetText", devtools::object("styleSheetId", id));
    if (!read) co_return std::move(read).error();
    if (read->is_null()) continue;
    if (!read->is_object() || !read->contains("text") || !(*read)["text"].is_string())
      co_return common::fail("invalid stylesheet");
    std::string text = (*read)["text"].get<std::string>();
    total += text.size();
    if (text.size() > max_sheet_bytes || total > max_total_sheet_bytes) co_return common::fail("stylesheet limit exceeded");
    sheets.insert_or_assign(header.source_url, Sheet{std::move(text), header.frame_id});
  }
  if (sheets.empty()) co_return Value::object();

  const std::string document = write_resources(sheets);
  auto listed = co_await cdp::evaluate(session, wrapped("resources(" + document + ")"));
  if (!listed) co_return std::move(listed).error();
  auto resources = Resource::list_from_json_value(*listed);
  if (!resources) co_return std::move(resources).error();
  if (resources->size() > max_resources) co_return common::fail("too many CSS resources");

  std::size_t budget = inline_budget_bytes;
  Value inlined = Value::object();
  for (const auto& resource : *resources) {
    const auto type = mime_type(resource.url);
    if (!type) continue;
    if (budget == 0) break;
    auto content = co_await cdp::optional_resource(session, "Page.getResourceContent",
                                                   devtools::object("frameId", resource.frame_id, "url", resource.url));
    if (!content) co_return std::move(content).error();
    if (content->is_null()) continue;
    if (!content->is_object() || !content->contains("content") || !(*content)["content"].is_string())
      co_return common::fail("invalid resource content");
    const std::string& body = (*content)["content"].get_ref<const std::string&>();
    if (body.size() > max_resource_bytes) co_return common::fail("resource too large");
    if (!content->contains("base64Encoded") || !(*content)["base64Encoded"].is_boolean())
      co_return common::fail("invalid resource encoding");
    std::string base64 = (*content)["base64Encoded"].get<bool>() ? body : common::encoding::base64_encode(body);
    if (budget < base64.size()) continue;
    budget -= base64.size();
    inlined[resource.url] = "data:" + *type + ";base64," + base64;
  }
  co_return co_await cdp::evaluate(session, wrapped("compile(" + document + "," + common::json::write(inlined) + ")"));
}

awaitable<common::Result<bool>> handle_styles_event(cdp::CdpSession& session, SheetTable& table,
                                                   std::string_view method, const Value& params) {
  auto changed = parse_sheet_event(table, method, params);
  if (!changed) co_return std::move(changed).error();
  if (!*changed) co_return false;
  // While a dialog blocks the page its commands would not be answered.
  if (session.dialog_open()) co_return true;
  auto captured = co_await capture_styles(session, table);
  if (!captured) co_return std::move(captured).error();
  auto pushed = co_await cdp::evaluate(session, "window.__ovBridge?.styles(" + common::json::write(*captured) + ");true");
  if (!pushed) co_return std::move(pushed).error();
  co_return true;
}

}  // namespace bridge::styles
