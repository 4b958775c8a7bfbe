// One element of a DevTools /json/list: a page, worker or Node process that a
// DevTools client can attach to. Three listings are read, and each is held to
// the members it is sure to carry; other members are skipped.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/formats/members.hpp"

namespace bridge::devtools {

// Who serves the list, and so which members an element must carry.
enum class Listing {
  browser,      // the controlled browser: id, type, title and url
  application,  // a streamed application's pages: id, type and title
  inspector,    // the Node inspector of an Electron main process: id and type
};

template <Listing L>
struct Target {
  std::string id;
  std::string type;
  std::string title;  // not read from the inspector's list
  std::string url;    // read from the browser's list only
  std::optional<std::string> web_socket_debugger_url;

  static common::Result<std::vector<Target>> list_from_json(std::string_view body);

  friend bool operator==(const Target&, const Target&) = default;
};

template <Listing L>
constexpr auto describe(common::json::For<Target<L>>) {
  using namespace common::json;
  using T = Target<L>;
  constexpr auto id = required("id", &T::id);
  constexpr auto type = required("type", &T::type);
  constexpr auto title = required("title", &T::title);
  constexpr auto debugger = optional("webSocketDebuggerUrl", &T::web_socket_debugger_url);
  if constexpr (L == Listing::browser)
    return record<T>("Target", id, type, title, required("url", &T::url), debugger).skip_unknown();
  else if constexpr (L == Listing::application)
    return record<T>("Target", id, type, title, debugger).skip_unknown();
  else
    return record<T>("Target", id, type, debugger).skip_unknown();
}

using BrowserTarget = Target<Listing::browser>;
using ApplicationTarget = Target<Listing::application>;
using InspectorTarget = Target<Listing::inspector>;

}  // namespace bridge::devtools
