// The main process of an Electron application the desktop launched with an
// inspector port: attaching to it, checking it is that very process, and the
// dialog hook that sends its open dialogs for the captured page to the viewer.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "bridge/formats/applications.hpp"
#include "bridge/sources/devtools/native_hooks.hpp"
#include "bridge/sources/platform.hpp"

namespace bridge::inspector {

using boost::asio::awaitable;

// An attached main-process inspector. `session` is empty once the dialog hook
// was disposed.
struct MainInspector {
  native::NativeRequests requests;
  std::shared_ptr<cdp::CdpSession> session;
};

awaitable<common::Result<MainInspector>> attach_main_process(std::string target_id,
                                                             applications::CatalogEntry entry,
                                                             platform::Process process);

// Ends the attachment: disposes the hook, closes the session, clears the requests.
awaitable<void> dispose_dialog_hook(MainInspector& main);

// The dialog hook script with the page target id in place of its placeholder.
std::string dialog_hook_script(std::string_view target_id);

}  // namespace bridge::inspector
