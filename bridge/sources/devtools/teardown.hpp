// Ending the capture of one page: the recorder stopped over a fresh DevTools
// connection, pending choosers and dialogs given a neutral answer, file-chooser
// interception switched off, and both connections closed. Never fails; a page
// that cannot be reached is reported as one line on the standard error stream.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "bridge/sources/devtools/page_state.hpp"

namespace bridge::dom {

inline constexpr std::string_view teardown_unreachable = "应用采集清理未完成：页面调试连接不可用。";
inline constexpr std::chrono::milliseconds default_stop_limit{3000};

// Opens the fresh session on the page's address.
using Connector = std::function<boost::asio::awaitable<common::Result<cdp::CdpSession>>(std::string address)>;
Connector default_connector();

struct TeardownOptions {
  // Covers the connect and the stop expression together.
  std::chrono::milliseconds stop_limit = default_stop_limit;
  Connector connect = default_connector();
};

// "(()=>{if(window.__ovStream===<stream>){window.__ovBridge?.stop();delete
// window.__ovStream;return true}return false})()": true only where the page
// still runs this capture's recorder.
std::string stop_expression(const Uuid& stream);

struct Stopped {
  cdp::CdpSession session;  // the fresh session
  bool stopped = false;     // the page answered the boolean true
};

// Connects the fresh session and runs the stop expression in it.
boost::asio::awaitable<common::Result<Stopped>> stop_recorder(std::string address, Uuid stream,
                                                              const Connector& connect);

// Consumes the page state.
boost::asio::awaitable<void> detach_capture(PageState page, TeardownOptions options = {});

}  // namespace bridge::dom
