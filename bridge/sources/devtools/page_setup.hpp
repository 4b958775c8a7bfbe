// Making a DevTools page ready for capture: bringing a browser tab to the
// front, opening the page connection, preparing its native-dialog state and
// injecting the recorder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "bridge/sources/devtools/controlled_browser.hpp"
#include "bridge/sources/devtools/page_state.hpp"
#include "bridge/sources/verified_application.hpp"
#include "common/core/error.hpp"

namespace bridge::browser {

// Brings a tab of the controlled browser to the front over a short page
// connection of its own, once the tab is proved to be the browser's.
boost::asio::awaitable<common::Result<void>> activate_target(ControlledBrowser& browser,
                                                             const applications::TabEntry& entry,
                                                             cdp::Limits limits = {});

}  // namespace bridge::browser

namespace bridge::dom {

// A new page connection with the Runtime, Page, DOM and CSS domains on and the
// "__ovEmit" binding, a fresh stream id, the stylesheets announced meanwhile
// in its table and the other events queued as its pending events. Not active.
boost::asio::awaitable<common::Result<PageState>> open_page(std::string address, cdp::Limits limits = {});

// Brings the page to the front with focus emulation and (with an upload
// state) file-chooser interception on, then injects the recorder with its
// prelude; the page is active afterwards.
boost::asio::awaitable<common::Result<void>> start_recorder(PageState& page);

}  // namespace bridge::dom

namespace bridge::native_dialogs {

// The page's native-dialog state: its main frame, the hooks of every
// execution context among its pending events, the uploads below `uploads`.
// Stored in the page only when everything succeeded.
boost::asio::awaitable<common::Result<void>> prepare_page(dom::PageState& page, std::string_view application_id,
                                                          std::string target_id, std::filesystem::path uploads);

}  // namespace bridge::native_dialogs
