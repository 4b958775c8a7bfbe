#include "bridge/sources/devtools/native_routing.hpp"

#include "bridge/sources/devtools/browser.hpp"
#include "bridge/sources/devtools/cdp.hpp"
#include "bridge/sources/devtools/json_object.hpp"

namespace bridge::native_dialogs {
namespace {

const Value* member(const Value& v, std::string_view name) {
  if (!v.is_object()) return nullptr;
  const auto it = v.find(std::string(name));
  return it == v.end() ? nullptr : &*it;
}

std::optional<std::uint64_t> context_of(const Value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

std::optional<NativeRequestKind> kind_of(const NativeRequest& request) {
  if (std::holds_alternative<FileRequest>(request)) return NativeRequestKind::file;
  if (std::holds_alternative<DirectoryRequest>(request)) return NativeRequestKind::directory;
  if (std::holds_alternative<MenuRequest>(request)) return NativeRequestKind::menu;
  return std::nullopt;
}

Uuid id_of(const NativeRequest& request) {
  if (const auto* f = std::get_if<FileRequest>(&request)) return f->id;
  if (const auto* d = std::get_if<DirectoryRequest>(&request)) return d->id;
  return std::get<MenuRequest>(request).menu.id;
}

Value empty_answer(NativeRequestKind kind) { return kind == NativeRequestKind::menu ? Value(nullptr) : Value::array(); }

// The viewer messages that open a picker for the native request `id`; on success the
// viewer request the picker just opened (`opened_id()`) is recorded as answering it in `active`.
template <class OpenedId>
common::Result<std::vector<Value>> opened(common::Result<std::vector<Value>> messages,
                                          std::optional<ActiveRequest>& active, OpenedId opened_id, const Uuid& id) {
  if (!messages) return std::move(messages).error();
  active = ActiveRequest{opened_id(), id};
  return messages;
}

}  // namespace

common::Result<bool> admit_request(NativeRequests& requests, NativeRequestKind kind, const Uuid& id,
                                   std::uint64_t context) {
  if (requests.seen.contains(id)) return false;
  if (requests.seen.size() >= native::max_seen || requests.pending.size() >= native::max_pending)
    return common::fail("too many native requests");
  requests.seen.insert(id);
  requests.pending[id] = native::PendingRequest{kind, context};
  return true;
}

common::Result<std::optional<NativeRequest>> parse_request(NativeRequests& requests, const Value& params) {
  using Parsed = std::optional<NativeRequest>;
  const auto context = context_of(member(params, "executionContextId"));
  if (!context) return Parsed{};
  const bool from_hook = requests.hook_context == *context;
  const bool from_main = requests.main_context == *context && requests.attachment_hook_active;
  if (!from_hook && !from_main) return Parsed{};
  const Value* payload_value = member(params, "payload");
  if (payload_value == nullptr || !payload_value->is_string()) return Parsed{};
  const std::string& payload = payload_value->get_ref<const std::string&>();
  if (payload.size() > max_payload_bytes) return Parsed{};
  const Value* name_value = member(params, "name");
  if (name_value == nullptr || !name_value->is_string()) return Parsed{};
  const std::string& name = name_value->get_ref<const std::string&>();

  if (name == "__ovChatGptExternal") {
    if (!from_hook) return Parsed{};
    auto external = External::from_json(payload);
    if (!external) return std::move(external).error();
    auto link = browser::check_web_link(external->url);
    if (!link) return std::move(link).error();
    if (external->id < 1 || external->id > members::max_safe_integer ||
        requests.externals.size() >= native::max_externals || requests.externals.contains(external->id))
      return common::fail("invalid external request");
    requests.externals.insert(external->id);
    return Parsed{ExternalRequest{external->id, std::move(external->url)}};
  }
  if (name == "__ovMenuRequest") {
    if (!from_hook) return Parsed{};
    auto menu = menus::Menu::from_json(payload);
    if (!menu) return std::move(menu).error();
    ORVELLA_TRY(menus::validate_items(*menu));
    auto admitted = admit_request(requests, NativeRequestKind::menu, menu->id, *context);
    if (!admitted) return std::move(admitted).error();
    if (!*admitted) return Parsed{};
    return Parsed{MenuRequest{std::move(*menu)}};
  }
  if (name == "__ovDirectoryRequest") {
    auto picker = Picker<directories::Options>::from_json(payload);
    if (!picker) return std::move(picker).error();
    const auto& path = picker->options.default_path;
    if ((path && !text_fits(*path)) || (picker->target_id && *picker->target_id != requests.target_id))
      return common::fail("invalid native directory request");
    auto admitted = admit_request(requests, NativeRequestKind::directory, picker->id, *context);
    if (!admitted) return std::move(admitted).error();
    if (!*admitted) return Parsed{};
    return Parsed{DirectoryRequest{picker->id, std::move(picker->options)}};
  }
  if (name == "__ovNativeFileRequest") {
    auto picker = Picker<files::Options>::from_json(payload);
    if (!picker) return std::move(picker).error();
    if (members::units(picker->options.accept) > files::max_accept_units ||
        (picker->target_id && *picker->target_id != requests.target_id))
      return common::fail("invalid native file request");
    auto admitted = admit_request(requests, NativeRequestKind::file, picker->id, *context);
    if (!admitted) return std::move(admitted).error();
    if (!*admitted) return Parsed{};
    return Parsed{FileRequest{picker->id, std::move(picker->options)}};
  }
  return Parsed{};
}

awaitable<void> register_request(NativeDialogs& dialogs, cdp::CdpSession& session, const NativeRequest& request,
                                 bool from_main_process) {
  const auto kind = kind_of(request);
  if (!kind) co_return;
  std::vector<Uuid> older;
  for (const auto& [id, started] : dialogs.started)
    if (started.kind == *kind) older.push_back(id);
  for (const auto& id : older) {
    (void)co_await complete_request(dialogs, session, id, *kind, empty_answer(*kind));
    dialogs.started.erase(id);
  }
  dialogs.started[id_of(request)] = StartedRequest{*kind, from_main_process};
}

common::Result<std::vector<Value>> start_request(NativeDialogs& dialogs, const NativeRequest& request,
                                                 const Uuid& stream) {
  if (const auto* file = std::get_if<FileRequest>(&request))
    return opened(files::open_request(dialogs.uploads, stream, file->options), dialogs.native_file_request,
                  [&] { return dialogs.uploads.pending->id; }, file->id);
  if (const auto* directory = std::get_if<DirectoryRequest>(&request))
    return opened(directories::open_request(dialogs.directory_request, stream, directory->options),
                  dialogs.native_directory_request, [&] { return dialogs.directory_request->id; }, directory->id);
  if (const auto* menu = std::get_if<MenuRequest>(&request)) {
    auto message = menus::open_request(dialogs.menus, stream, menu->menu);
    if (!message) return std::move(message).error();
    return std::vector<Value>{std::move(*message)};
  }
  const auto& external = std::get<ExternalRequest>(request);
  return std::vector<Value>{devtools::object("type", "bridge-open-external", "stream", stream.to_string(), "id", external.id, "url", external.url)};
}

bool owns_command(const NativeDialogs& dialogs, dom::formats::ControlKind kind, const Value& command) {
  switch (kind) {
    case dom::formats::ControlKind::directory_picker:
    case dom::formats::ControlKind::native_menu:
      return true;
    case dom::formats::ControlKind::file_upload:
      return dialogs.native_file_request && message_id_matches(command, dialogs.native_file_request->viewer_id);
    case dom::formats::ControlKind::canvas_video:
    case dom::formats::ControlKind::respond_dialog:
      return false;
  }
  return false;
}

common::Result<void> check_completion(const NativeDialogs& dialogs, const Uuid& id, NativeRequestKind kind) {
  const auto it = dialogs.started.find(id);
  if (it == dialogs.started.end()) return common::fail("选择请求已失效。");
  if (it->second.kind != kind) return common::fail("选择请求类型不匹配。");
  if (it->second.from_main_process) {
    if (!dialogs.main_inspector) return common::fail("主进程选择请求已失效。");
    if (!dialogs.main_inspector->session) return common::fail("main inspector closed");
  }
  return common::ok();
}

awaitable<common::Result<void>> complete_request(NativeDialogs& dialogs, cdp::CdpSession& session, const Uuid& id,
                                                 NativeRequestKind kind, const Value& result) {
  ORVELLA_CO_TRY(check_completion(dialogs, id, kind));
  common::Result<void> finished = common::ok();
  if (!dialogs.started.at(id).from_main_process) {
    finished = co_await native::finish_request(session, dialogs.requests, id, kind, result);
  } else {
    auto& main = *dialogs.main_inspector;
    finished = co_await native::finish_request(*main.session, main.requests, id, kind, result);
  }
  if (!finished) co_return finished;
  dialogs.started.erase(id);
  co_return common::ok();
}

awaitable<common::Result<std::optional<std::vector<Value>>>> handle_native_event(
    NativeDialogs& dialogs, cdp::CdpSession& session, std::string_view method, const Value& params,
    const Uuid& stream) {
  using Staged = std::optional<std::vector<Value>>;
  if (method == "Runtime.executionContextCreated") {
    ORVELLA_CO_TRY(co_await native::install_hooks(dialogs.requests, session, params));
  } else if (method == "Runtime.executionContextsCleared") {
    NativeRequests::clear(dialogs.requests);
  } else if (method == "Runtime.bindingCalled") {
    auto parsed = parse_request(dialogs.requests, params);
    if (!parsed) co_return std::move(parsed).error();
    if (*parsed) {
      co_await register_request(dialogs, session, **parsed, false);
      auto started = start_request(dialogs, **parsed, stream);
      if (!started) co_return std::move(started).error();
      co_return Staged{std::move(*started)};
    }
  }
  co_return Staged{};
}

}  // namespace bridge::native_dialogs

namespace bridge::native_dialogs {

awaitable<common::Result<std::vector<Value>>> handle_main_process(NativeDialogs* dialogs, cdp::CdpSession& session,
                                                                 std::optional<NativeRequest> request,
                                                                 const Uuid& stream) {
  if (!request) {
    if (dialogs != nullptr && dialogs->main_inspector) {
      inspector::MainInspector main = std::move(*dialogs->main_inspector);
      dialogs->main_inspector.reset();
      co_await inspector::dispose_dialog_hook(main);
    }
    co_return std::vector<Value>{devtools::object("type", "error", "message", "原生选择连接已断开，DOM 画面仍可使用。")};
  }
  if (dialogs == nullptr) co_return std::vector<Value>{};
  if (std::holds_alternative<ExternalRequest>(*request)) co_return common::fail("main external source is not verified");
  co_await register_request(*dialogs, session, *request, true);
  co_return start_request(*dialogs, *request, stream);
}

}  // namespace bridge::native_dialogs
