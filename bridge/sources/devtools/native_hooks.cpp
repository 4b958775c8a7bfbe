#include "bridge/sources/devtools/native_hooks.hpp"

#include "bridge/sources/devtools/cdp.hpp"
#include "bridge/sources/devtools/json_object.hpp"
#include "bridge/sources/devtools/page_scripts.hpp"

namespace bridge::native {

NativeRequests NativeRequests::for_page(std::string_view application_id, std::string main_frame_id,
                                        std::string target_id) {
  NativeRequests requests;
  requests.main_frame_id = std::move(main_frame_id);
  requests.target_id = std::move(target_id);
  requests.hooks_enabled = application_id == "chatgpt";
  return requests;
}

NativeRequests NativeRequests::for_main_process(std::string target_id, std::uint64_t context) {
  NativeRequests requests;
  requests.hook_context = context;
  requests.target_id = std::move(target_id);
  return requests;
}

void NativeRequests::clear(NativeRequests& requests) {
  requests.hook_context.reset();
  requests.main_context.reset();
  requests.pending.clear();
  requests.seen.clear();
  requests.externals.clear();
  requests.attachment_hook_active = false;
}

std::string_view hook_global(NativeRequestKind kind) {
  switch (kind) {
    case NativeRequestKind::file:
      return "__ovNativeFiles";
    case NativeRequestKind::directory:
      return "__ovDirectories";
    case NativeRequestKind::menu:
      return "__ovMenuRequests";
  }
  return "";
}

}  // namespace bridge::native

namespace bridge::native {
namespace {

constexpr std::size_t max_scope_entries = 16;
constexpr std::size_t max_scope_properties = 128;

const Value* member(const Value& v, std::string_view name) {
  if (!v.is_object()) return nullptr;
  const auto it = v.find(std::string(name));
  return it == v.end() ? nullptr : &*it;
}

const std::string* text_member(const Value& v, std::string_view name) {
  const Value* m = member(v, name);
  return m != nullptr && m->is_string() ? m->get_ptr<const std::string*>() : nullptr;
}

// A non-negative integer JSON number.
std::optional<std::uint64_t> context_id(const Value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

// The remote object id of a "Runtime.*" result's `result`, if it has one.
const std::string* object_id(const Value& result) {
  const Value* inner = member(result, "result");
  return inner != nullptr ? text_member(*inner, "objectId") : nullptr;
}

awaitable<common::Result<Value>> get_properties(cdp::CdpSession& session, const std::string& id) {
  co_return co_await cdp::command(session, "Runtime.getProperties", devtools::object("objectId", id, "ownProperties", true));
}

awaitable<common::Result<void>> add_binding(cdp::CdpSession& session, std::string_view name, std::uint64_t context) {
  auto added = co_await cdp::command(session, "Runtime.addBinding",
                                     devtools::object("name", std::string(name), "executionContextId", context));
  if (!added) co_return std::move(added).error();
  co_return common::ok();
}

// Finds the preload world's ipcRenderer through the closure scopes of the
// Sentry bridge's sendRendererStart: its object id, or none.
awaitable<common::Result<std::optional<std::string>>> find_ipc(cdp::CdpSession& session, std::uint64_t context,
                                                              const std::string& group) {
  using Found = std::optional<std::string>;
  auto start = co_await cdp::command(
      session, "Runtime.evaluate",
      devtools::object("contextId", context, "expression", "window.__SENTRY_IPC__?.[\"sentry-ipc\"]?.sendRendererStart", "objectGroup", group));
  if (!start) co_return std::move(start).error();
  const std::string* function = object_id(*start);
  if (function == nullptr) co_return Found{};
  auto internals = co_await get_properties(session, *function);
  if (!internals) co_return std::move(internals).error();
  const std::string* scopes = nullptr;
  if (const Value* list = member(*internals, "internalProperties"); list != nullptr && list->is_array()) {
    for (const auto& entry : *list) {
      const std::string* name = text_member(entry, "name");
      if (name == nullptr || *name != "[[Scopes]]") continue;
      if (const Value* value = member(entry, "value")) scopes = text_member(*value, "objectId");
      break;
    }
  }
  if (scopes == nullptr) co_return Found{};
  auto scope_list = co_await get_properties(session, *scopes);
  if (!scope_list) co_return std::move(scope_list).error();
  const Value* entries = member(*scope_list, "result");
  if (entries == nullptr || !entries->is_array()) co_return Found{};
  for (std::size_t i = 0; i < entries->size() && i < max_scope_entries; ++i) {
    const Value* value = member((*entries)[i], "value");
    if (value == nullptr) continue;
    const std::string* description = text_member(*value, "description");
    const std::string* scope = text_member(*value, "objectId");
    if (description == nullptr || *description != "Closure" || scope == nullptr) continue;
    auto properties = co_await get_properties(session, *scope);
    if (!properties) co_return std::move(properties).error();
    const Value* props = member(*properties, "result");
    if (props == nullptr || !props->is_array()) continue;
    for (std::size_t k = 0; k < props->size() && k < max_scope_properties; ++k) {
      const Value* prop = member((*props)[k], "value");
      if (prop == nullptr) continue;
      const std::string* type = text_member(*prop, "type");
      const std::string* candidate = text_member(*prop, "objectId");
      if (type == nullptr || *type != "object" || candidate == nullptr) continue;
      auto probed = co_await cdp::command(
          session, "Runtime.callFunctionOn",
          devtools::object("objectId", *candidate, "functionDeclaration", std::string(page_scripts::probe_hook()), "objectGroup", group));
      if (!probed) co_return std::move(probed).error();
      if (const std::string* ipc = object_id(*probed)) co_return Found{*ipc};
    }
  }
  co_return Found{};
}

awaitable<common::Result<void>> install_preload(NativeRequests& requests, cdp::CdpSession& session,
                                                std::uint64_t context, const std::string& group) {
  auto ipc = co_await find_ipc(session, context, group);
  if (!ipc) co_return std::move(ipc).error();
  if (!*ipc) co_return common::ok();
  for (std::string_view name : {"__ovNativeFileRequest", "__ovDirectoryRequest", "__ovMenuRequest", "__ovChatGptExternal"})
    ORVELLA_CO_TRY(co_await add_binding(session, name, context));
  // An ipc hook already in this world (from this capture's attach, whose
  // context events the loop serves again, or from an earlier capture) goes
  // first: its dispose also removes the file, folder and menu hooks, which it
  // would otherwise do to the ones installed next when the new ipc hook
  // disposes it.
  {
    auto disposed = co_await evaluate_preload(session, context, "globalThis.__ovChatGptExternalHook?.dispose?.();true");
    if (!disposed) co_return std::move(disposed).error();
  }
  for (std::string_view script : {page_scripts::files_hook(), page_scripts::directories_hook(), page_scripts::menus_hook()}) {
    auto evaluated = co_await evaluate_preload(session, context, script);
    if (!evaluated) co_return std::move(evaluated).error();
  }
  auto hooked = co_await cdp::command(
      session, "Runtime.callFunctionOn",
      devtools::object("objectId", **ipc, "functionDeclaration", std::string(page_scripts::ipc_hook()), "returnByValue", true));
  if (!hooked) co_return std::move(hooked).error();
  const Value* result = member(*hooked, "result");
  const Value* value = result != nullptr ? member(*result, "value") : nullptr;
  if (member(*hooked, "exceptionDetails") != nullptr || value == nullptr || !value->is_boolean() || !value->get<bool>())
    co_return common::fail("native hook installation failed");
  requests.hook_context = context;
  co_return common::ok();
}

}  // namespace

awaitable<common::Result<Value>> evaluate_preload(cdp::CdpSession& session, std::uint64_t context,
                                                  std::string_view expression) {
  auto result = co_await cdp::command(session, "Runtime.evaluate",
                                      devtools::object("contextId", context, "expression", std::string(expression), "returnByValue", true, "awaitPromise", true));
  if (!result) co_return std::move(result).error();
  if (member(*result, "exceptionDetails") != nullptr) co_return common::fail("native preload evaluation failed");
  const Value* inner = member(*result, "result");
  const Value* value = inner != nullptr ? member(*inner, "value") : nullptr;
  co_return value != nullptr ? *value : Value(nullptr);
}

awaitable<common::Result<void>> install_files_hook(NativeRequests& requests, cdp::CdpSession& session,
                                                   std::uint64_t context) {
  {
    auto disposed = co_await evaluate_preload(session, context, "globalThis.__ovChatGptFilesHook?.dispose();true");
    if (!disposed) co_return std::move(disposed).error();
  }
  ORVELLA_CO_TRY(co_await add_binding(session, "__ovNativeFileRequest", context));
  ORVELLA_CO_TRY(co_await add_binding(session, "__ovDirectoryRequest", context));
  for (std::string_view script : {page_scripts::files_hook(), page_scripts::directories_hook()}) {
    auto evaluated = co_await evaluate_preload(session, context, script);
    if (!evaluated) co_return std::move(evaluated).error();
  }
  auto attached = co_await evaluate_preload(session, context, page_scripts::attachments_hook());
  if (!attached) co_return std::move(attached).error();
  requests.attachment_hook_active = attached->is_boolean() && attached->get<bool>();
  co_return common::ok();
}

awaitable<common::Result<void>> install_hooks(NativeRequests& requests, cdp::CdpSession& session,
                                              const Value& params) {
  if (!requests.hooks_enabled) co_return common::ok();
  const Value* context = member(params, "context");
  if (context == nullptr) co_return common::ok();
  const Value* aux = member(*context, "auxData");
  const Value* is_default = aux != nullptr ? member(*aux, "isDefault") : nullptr;
  const std::string* frame = aux != nullptr ? text_member(*aux, "frameId") : nullptr;
  const bool main_frame = frame != nullptr && *frame == requests.main_frame_id;
  if (!main_frame || is_default == nullptr || !is_default->is_boolean()) co_return common::ok();
  if (is_default->get<bool>()) {
    const auto id = context_id(member(*context, "id"));
    if (!id) co_return common::fail("invalid page context");
    requests.main_context = *id;
    co_return co_await install_files_hook(requests, session, *id);
  }
  const std::string* name = text_member(*context, "name");
  if (name == nullptr || *name != "Electron Isolated Context") co_return common::ok();
  const auto id = context_id(member(*context, "id"));
  if (!id) co_return common::fail("invalid preload context");
  const std::string group = "ov-native-" + std::to_string(*id);
  auto installed = co_await install_preload(requests, session, *id, group);
  // The group is released whatever happened; its outcome does not matter.
  (void)co_await cdp::command(session, "Runtime.releaseObjectGroup", devtools::object("objectGroup", group));
  co_return installed;
}

awaitable<common::Result<void>> finish_request(cdp::CdpSession& session, NativeRequests& requests, const Uuid& id,
                                               NativeRequestKind kind, const Value& result) {
  const auto it = requests.pending.find(id);
  if (it == requests.pending.end()) co_return common::fail("native request expired");
  if (it->second.kind != kind) co_return common::fail("native request kind mismatch");
  const std::uint64_t context = it->second.context;
  requests.pending.erase(it);
  const std::string expression = "globalThis." + std::string(hook_global(kind)) + "?.finish(" +
                                 Value(id.to_string()).dump() + "," + common::json::write(result) + ") === true";
  auto finished = co_await evaluate_preload(session, context, expression);
  if (!finished) co_return std::move(finished).error();
  if (!finished->is_boolean() || !finished->get<bool>()) co_return common::fail("source native request expired");
  co_return common::ok();
}

}  // namespace bridge::native
