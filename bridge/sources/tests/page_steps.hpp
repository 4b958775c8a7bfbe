// What the tests that drive a page without the capture loop share: failing
// the test's coroutine on an error, loading a page, and the loop's order of
// taking the page's items (what is queued first, next_page_item, else the
// session's next event).
#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "bridge/sources/devtools/cdp.hpp"
#include "bridge/sources/devtools/page_state.hpp"
#include "common/async/timer.hpp"
#include "common/core/error.hpp"
#include "common/json/json.hpp"
#include "tests/support/eventually.hpp"

namespace page_rig {

using Messages = std::vector<common::json::Value>;

// Fails the test's coroutine with `what` and the error's text.
template <class T>
T must(common::Result<T> r, std::string_view what) {
  if (!r) throw std::runtime_error(std::string(what) + ": " + r.error().chain());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}
inline void must(common::Result<void> r, std::string_view what) {
  if (!r) throw std::runtime_error(std::string(what) + ": " + r.error().chain());
}

inline common::json::Value json(std::string_view text) { return *common::json::parse_json_value(text); }

// Loads `url` into the page of `session` (Page enabled) and waits, up to 20
// seconds (scaled), for its load event; fails with "<what> did not load".
inline boost::asio::awaitable<void> navigate(bridge::cdp::CdpSession& session, std::string url,
                                             std::string what) {
  namespace cdp = bridge::cdp;
  common::json::Value target{{"url", std::move(url)}};
  auto navigated = co_await cdp::command(session, "Page.navigate", std::move(target));
  must(std::move(navigated), "Page.navigate");
  bool loaded = false;
  for (auto& event : session.take_events()) loaded = loaded || event.method == "Page.loadEventFired";
  while (!loaded) {
    auto next = co_await common::async::with_timeout(test_support::scaled(std::chrono::seconds(20)), cdp::next_event(session));
    if (!next || !*next) throw std::runtime_error(what + " did not load");
    loaded = (*next)->method == "Page.loadEventFired";
  }
}

// Runs items until `done` holds for what they returned; fails with the first
// item's error or when `limit` (scaled) passes.
template <class Done>
boost::asio::awaitable<common::Result<Messages>> pump(bridge::dom::PageState& page, const Done& done,
                                                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  namespace dom = bridge::dom;
  Messages got;
  const auto deadline = common::async::Clock::now() + test_support::scaled(limit);
  while (!done(got)) {
    std::optional<dom::PageItem> queued = dom::next_page_item(page);
    dom::PageItem item;
    if (queued) {
      item = std::move(*queued);
    } else {
      auto next = co_await common::async::with_deadline(deadline, bridge::cdp::next_event(page.session));
      if (!next) {
        std::string seen;
        for (const auto& m : got) seen += common::json::write(m).substr(0, 200) + "\n";
        co_return common::fail("nothing more came; got:\n" + seen);
      }
      if (!*next) co_return std::move(*next).error();
      item = dom::EventItem{std::move(**next), page.input_sequence};
    }
    auto handled = co_await dom::handle_page_event(page, std::move(item));
    if (!handled) co_return std::move(handled).error();
    if (*handled) got.push_back(std::move(**handled));
  }
  co_return got;
}

}  // namespace page_rig
