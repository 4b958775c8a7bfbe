#include "bridge/sources/windows/window_observer.hpp"

#include <algorithm>
#include <utility>

#include "common/async/select.hpp"
#include "common/async/timer.hpp"
#include "common/json/json.hpp"

namespace bridge::applications {

using common::json::Value;

boost::asio::awaitable<std::optional<WindowMapping>> observe_browser(const window_observer::BrowserIdentity& identity,
                                                                     const window_observer::Settings& settings) {
  // Only a browser this program started, with its own executable and profile.
  if (!identity.entry.pinned_executable || !identity.entry.isolated_profile) co_return std::nullopt;
  browser::ControlledBrowser controlled({}, settings.browser);
  controlled.application = VerifiedApplication{identity.entry, "", std::nullopt, false};
  controlled.identity = identity.process;

  auto tabs = co_await browser::list_tabs(controlled);
  if (!tabs.ok()) co_return std::nullopt;
  auto endpoint = co_await browser::verify_endpoint(controlled);
  if (!endpoint.ok()) co_return std::nullopt;
  std::string method = "Target.getTargets";
  Value params = Value::object();
  auto targets = co_await cdp::command(*endpoint, std::move(method), std::move(params));
  co_await cdp::close(std::move(*endpoint));
  if (!targets.ok()) co_return std::nullopt;

  WindowMapping part;
  for (const auto& tab : *tabs) part.target_ids.push_back(tab.id);
  const auto infos = targets->is_object() ? targets->find("targetInfos") : targets->end();
  if (infos != targets->end() && infos->is_array()) {
    if (infos->size() > window_observer::max_target_infos) co_return std::nullopt;
    for (const auto& info : *infos) {
      if (!info.is_object()) continue;
      const auto target = info.find("targetId");
      const auto opener = info.find("openerId");
      if (target == info.end() || opener == info.end() || !target->is_string() || !opener->is_string()) continue;
      const auto& id = target->get_ref<const std::string&>();
      if (std::find(part.target_ids.begin(), part.target_ids.end(), id) == part.target_ids.end()) continue;
      part.openers[id] = opener->get<std::string>();  // a later entry for the same target replaces it
    }
  }
  auto entries = browser::collect_page_tabs(controlled, std::move(*tabs));
  if (!entries.ok()) co_return std::nullopt;
  part.tabs = std::move(*entries);
  co_return part;
}

boost::asio::awaitable<void> observe_targets(window_observer::WatchedState state,
                                             const common::async::BoundedSender<window_observer::ObserverUpdate>& sender,
                                             const window_observer::Settings& settings) {
  if (!state) co_return co_await common::async::never();  // until a newer state or the end
  VerifiedApplication record{state->application, "", std::nullopt, false};
  for (;;) {
    co_await common::async::sleep(settings.pause);
    if (sender.is_closed()) co_return;  // nobody reads any more: no round for nobody
    window_observer::ObserverUpdate update;
    update.generation = state->generation;
    co_await verify_installation(record, settings.verify);
    if (record.process) {
      auto mapping = co_await map_pages_once(record, false, settings.mapping);
      if (mapping.ok()) update.application = std::move(*mapping);
    }
    if (state->browser) update.browser = co_await observe_browser(*state->browser, settings);
    if (!update.application && !update.browser) continue;
    auto sent = co_await sender.send(std::move(update));
    if (!sent.ok()) co_return;
  }
}

}  // namespace bridge::applications

namespace bridge::window_observer {

boost::asio::awaitable<void> run(common::async::WatchReceiver<WatchedState> state,
                                 common::async::BoundedSender<ObserverUpdate> sender, Settings settings) {
  for (;;) {
    WatchedState current = state.get_and_mark_seen();
    auto rounds = applications::observe_targets(std::move(current), sender, settings);
    auto newer = state.changed();
    auto first = co_await common::async::select(common::async::Order::random, std::move(rounds), std::move(newer));
    if (first.index() == 0) co_return;          // the queue was closed
    if (!std::get<1>(first)) co_return;         // the capture state's publisher is gone
  }
}

WindowObserver spawn(boost::asio::any_io_executor executor, Settings settings) {
  auto watched = common::async::watch<WatchedState>(std::nullopt);
  auto queue = common::async::bounded_channel<ObserverUpdate>(1);
  auto body = run(std::move(watched.receiver), std::move(queue.sender), std::move(settings));
  auto task = common::async::spawn_scoped(std::move(executor), std::move(body), "window observer");
  return {std::move(watched.sender), std::move(queue.receiver), std::move(task)};
}

}  // namespace bridge::window_observer
