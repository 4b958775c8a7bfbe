// Routing of the hooks' requests: a binding call becomes a checked request,
// the viewer is shown one request of each kind at a time, and its answer
// finishes the request in the page or in the main process.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "bridge/formats/directories.hpp"
#include "bridge/formats/dom/page_command.hpp"
#include "bridge/formats/files.hpp"
#include "bridge/formats/menus.hpp"
#include "bridge/formats/native_dialogs.hpp"
#include "bridge/sources/devtools/main_inspector.hpp"
#include "bridge/sources/devtools/native_hooks.hpp"

namespace bridge::native_dialogs {

using boost::asio::awaitable;
using native::NativeRequestKind;
using native::NativeRequests;

struct FileRequest {
  Uuid id;
  files::Options options;
};
struct DirectoryRequest {
  Uuid id;
  directories::Options options;
};
struct MenuRequest {
  menus::Menu menu;
};
struct ExternalRequest {
  std::uint64_t id = 0;
  std::string url;
};
using NativeRequest = std::variant<FileRequest, DirectoryRequest, MenuRequest, ExternalRequest>;

// A request shown to the viewer and not yet completed.
struct StartedRequest {
  NativeRequestKind kind = NativeRequestKind::file;
  bool from_main_process = false;
};

// The upload or picker a request opened: its id as the viewer knows it.
struct ActiveRequest {
  Uuid viewer_id;
  Uuid request_id;
};

// The native-dialog state of one captured page.
struct NativeDialogs {
  explicit NativeDialogs(NativeRequests requests, std::filesystem::path uploads_root)
      : requests(std::move(requests)), uploads(std::move(uploads_root)) {}

  NativeRequests requests;
  std::optional<inspector::MainInspector> main_inspector;
  files::Uploads uploads;
  std::optional<menus::PendingMenu> menus;
  std::optional<directories::PendingRequest> directory_request;
  std::map<Uuid, StartedRequest> started;
  std::optional<ActiveRequest> native_file_request;
  std::optional<ActiveRequest> native_directory_request;
};

// A "Runtime.bindingCalled" event's `params`: nothing when it is not a (new)
// request from a trusted context, else the request, admitted.
common::Result<std::optional<NativeRequest>> parse_request(NativeRequests& requests, const Value& params);
// True when admitted, false when the id was seen before.
common::Result<bool> admit_request(NativeRequests& requests, NativeRequestKind kind, const Uuid& id,
                                   std::uint64_t context);
// Makes `request` the one started request of its kind, cancelling older ones.
awaitable<void> register_request(NativeDialogs& dialogs, cdp::CdpSession& session, const NativeRequest& request,
                                 bool from_main_process);
// Opens the upload, picker or menu of a request: the messages for the viewer.
common::Result<std::vector<Value>> start_request(NativeDialogs& dialogs, const NativeRequest& request,
                                                 const Uuid& stream);
// Whether a viewer command answers a native request.
bool owns_command(const NativeDialogs& dialogs, dom::formats::ControlKind kind, const Value& command);
// The checks of a completion that need no session: the request is started,
// of this kind, and its main-process inspector (if any) still connected.
common::Result<void> check_completion(const NativeDialogs& dialogs, const Uuid& id, NativeRequestKind kind);
// Finishes a started request with the viewer's answer.
awaitable<common::Result<void>> complete_request(NativeDialogs& dialogs, cdp::CdpSession& session, const Uuid& id,
                                                 NativeRequestKind kind, const Value& result);

// The native stage of the page event handler: nothing when the event goes on
// to the next stage, else the messages for the viewer (through `outgoing`);
// an error fails the item.
awaitable<common::Result<std::optional<std::vector<Value>>>> handle_native_event(NativeDialogs& dialogs, cdp::CdpSession& session,
                                                                 std::string_view method, const Value& params,
                                                                 const Uuid& stream);
// A main-process item: with no request, the inspector's connection ended and
// the result is the one message for the viewer; else the messages to queue.
awaitable<common::Result<std::vector<Value>>> handle_main_process(NativeDialogs* dialogs, cdp::CdpSession& session,
                                                                 std::optional<NativeRequest> request,
                                                                 const Uuid& stream);

}  // namespace bridge::native_dialogs
