#include "bridge/workspace/capture/loop.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "bridge/formats/dom/page_command.hpp"
#include "bridge/formats/log.hpp"
#include "bridge/formats/members.hpp"
#include "bridge/workspace/capture/attach.hpp"
#include "bridge/workspace/capture/dispatch.hpp"
#include "bridge/workspace/capture/leases.hpp"
#include "common/async/select.hpp"
#include "common/async/task.hpp"
#include "common/async/timer.hpp"

namespace bridge::application_capture {

namespace async = common::async;
using boost::asio::awaitable;
using common::Result;

namespace {

inline constexpr std::size_t max_message_chars = 500;

// Completes at once: the page has an item ready (or is inactive). The item is
// taken only once this branch has won.
awaitable<void> ready() { co_return; }

bool listed(const std::vector<applications::TabEntry>& tabs, const std::string& id) {
  return std::any_of(tabs.begin(), tabs.end(), [&](const auto& t) { return t.id == id; });
}

void put(std::vector<applications::TabEntry>& tabs, const applications::TabEntry& entry) {
  auto same = std::find_if(tabs.begin(), tabs.end(), [&](const auto& t) { return t.id == entry.id; });
  if (same != tabs.end())
    *same = entry;
  else
    tabs.push_back(entry);
}

bool contains(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

awaitable<Result<void>> send(CaptureContext& context, const ViewerSender& viewer, Value message) {
  auto sent = send_to_viewer(context, viewer, std::move(message));
  co_return co_await std::move(sent);
}

Value error_message(std::string_view text) { return Value{{"type", "error"}, {"message", std::string(text)}}; }

Value state_message(std::string_view state, std::string_view text) {
  return Value{{"type", "state"}, {"state", std::string(state)}, {"message", std::string(text)}};
}

// A snapshot step run beside the loop. It owns the surfaces state while it
// runs, so that the loop and the page's events never wait on its DevTools
// round trips (it has a connection of its own), and hands the state back with
// its outcome.
struct SnapshotRun {
  media::capture::SurfaceState surfaces;
  Result<std::optional<Packet>> outcome = common::fail("no snapshot step");
};

awaitable<SnapshotRun> snapshot_beside(media::capture::SurfaceState surfaces, std::string address, Uuid stream,
                                       std::shared_ptr<boost::asio::thread_pool> pool,
                                       std::shared_ptr<const CaptureSettings> settings) {
  SnapshotRun run{std::move(surfaces)};
  auto step = media::capture::snapshot_step(run.surfaces, std::move(address), stream, *pool, settings->surfaces,
                                            settings->attach.session);
  run.outcome = co_await std::move(step);
  co_return run;
}

// The loop's state beyond the context.
struct Loop {
  CaptureContext& context;
  const pending_input::PendingInput& input;
  const ViewerSender& viewer;
  const MediaSender& media_out;
  bool observer_closed = false;
  // The snapshot step in flight, if any, and the page it was started for.
  std::optional<async::ScopedTask<SnapshotRun>> cycle;
  Uuid cycle_stream;

  // Step 2: the renewal step; its error is logged and the loop goes on.
  awaitable<void> renew() {
    auto step = renew_hooks(context);
    auto renewed = co_await std::move(step);
    if (!renewed) log::failed(log::kCapture, "Renewing the page's hooks failed", renewed.error());
    context.renew_deadline = Clock::now() + context.settings->renew_interval;
  }

  awaitable<Result<void>> send_packet(Packet packet) {
    auto send = media_out.send(std::move(packet));
    auto sent = co_await async::with_timeout(context.settings->media_limit, std::move(send));
    if (!sent) co_return common::fail(common::ErrorKind::timed_out, "media queue full");
    co_return std::move(*sent);
  }

  // Step 3, begun: one step of the snapshot cycle starts beside the loop with
  // the surfaces state; the loop goes on serving the page meanwhile.
  void start_snapshot(const boost::asio::any_io_executor& executor) {
    const dom::PageState& page = *context.page;
    cycle_stream = page.stream;
    auto body = snapshot_beside(std::exchange(context.surfaces, {}), page.address, page.stream, context.blocking,
                                context.settings);
    cycle.emplace(async::spawn_scoped(executor, std::move(body), "snapshot"));
  }

  // Step 3, ended: the step's state comes back and its outcome is sent. A step
  // whose task failed lost its state: the next one starts afresh.
  awaitable<Result<void>> snapshot_done(Result<SnapshotRun> run) {
    cycle.reset();
    const Uuid stream = cycle_stream;
    Result<std::optional<Packet>> outcome = common::fail("no snapshot step");
    if (run) {
      context.surfaces = std::move(run->surfaces);
      outcome = std::move(run->outcome);
    } else {
      outcome = std::move(run).error();
    }
    context.surfaces_deadline = Clock::now() + context.surfaces.wait;
    if (outcome.ok()) {
      if (!*outcome) co_return common::ok();
      auto sent = send_packet(std::move(**outcome));
      co_return co_await std::move(sent);
    }
    // Snapshots stay off until the next attach.
    context.surfaces_enabled = false;
    auto empty = media::encode_packet(media::surfaces_message(stream, Value::array()), {});
    if (!empty) co_return std::move(empty).error();
    auto sent = send_packet(std::move(*empty));
    ORVELLA_CO_TRY(co_await std::move(sent));
    auto told = send(context, viewer, error_message(surfaces_paused_text));
    co_return co_await std::move(told);
  }

  // Step 4: an observer update.
  awaitable<Result<void>> observe(window_observer::ObserverUpdate update) {
    MergeOutcome outcome = merge_update(context.tabs, context.opened, context.selected, context.page.has_value(),
                                        context.generation, update);
    if (outcome.dropped) co_return common::ok();
    if (outcome.attach) {
      auto attached = attach_or_restore(context, *outcome.attach, viewer);
      if (!(co_await std::move(attached)).ok()) publish(context);
    } else if (outcome.detach) {
      auto detached = detach_page(context);
      co_await std::move(detached);
      context.selected.clear();
    }
    auto tabs = publish_tabs(context, viewer);
    co_return co_await std::move(tabs);
  }

  // Step 5: a viewer command, bare or as an operation.
  awaitable<Result<void>> viewer_command(pending_input::CaptureEntry entry) {
    struct Unwrap {
      std::optional<Uuid>& operation;
      Result<dom::formats::PageCommand> operator()(dom::formats::PageCommand& page) const { return std::move(page); }
      Result<dom::formats::PageCommand> operator()(pending_input::CaptureOperation& op) const {
        operation = op.id;
        return std::move(op.command);
      }
    };
    std::optional<Uuid> operation;
    Result<dom::formats::PageCommand> page = std::visit(Unwrap{operation}, entry);
    // An operation comes as one; an "operation" read as a page command is
    // none, and ends the loop as an operation that does not read.
    if (page && std::holds_alternative<dom::formats::PageOperation>(*page) && !operation) {
      auto envelope = formats::Operation::from_json_value(page->json());
      co_return envelope ? common::fail("an operation that came as a page command") : std::move(envelope).error();
    }
    const bool tab = page && is_tab_command(*page);
    std::optional<Uuid> before;
    if (context.page) before = context.page->stream;

    // A command that does not read answers its read error at once.
    std::optional<Result<void>> handled;
    if (!page) {
      handled = Result<void>(page.error());
    } else {
      auto handle = handle_command(*page, context, viewer);
      auto limited = async::with_timeout(context.settings->command_limit, std::move(handle));
      handled = co_await std::move(limited);
    }
    bool ok = false;
    std::string message;
    if (!handled) {
      std::optional<Uuid> now;
      if (context.page) now = context.page->stream;
      if (now != before) {
        auto dropped = drop_page(context);
        co_await std::move(dropped);
      }
      message = std::string(formats::operation_timeout_text);
    } else if (!handled->ok()) {
      message = members::cut_chars(handled->error().message(), max_message_chars);
    } else {
      ok = true;
    }

    if (operation) {
      auto answered = send_to_viewer(context, viewer, formats::OperationAnswer{*operation, ok, message});
      ORVELLA_CO_TRY(co_await std::move(answered));
    }
    if (ok) co_return common::ok();
    if (!tab) {
      auto told = send(context, viewer, error_message(command_failed_text));
      co_return co_await std::move(told);
    }
    auto tabs = publish_tabs(context, viewer);
    ORVELLA_CO_TRY(co_await std::move(tabs));
    Value report = context.page ? error_message(message) : state_message("idle", message);
    auto told = send(context, viewer, std::move(report));
    co_return co_await std::move(told);
  }

  // Step 6.2: the page failed; it is torn down and attached again by a later
  // observer update (the selection stays).
  awaitable<Result<void>> page_failed() {
    auto detached = detach_page(context);
    co_await std::move(detached);
    auto tabs = publish_tabs(context, viewer);
    ORVELLA_CO_TRY(co_await std::move(tabs));
    auto told = send(context, viewer, state_message("connecting", page_changed_text));
    co_return co_await std::move(told);
  }

  // Step 6.3: one page item.
  awaitable<Result<void>> page_item(dom::PageItem item) {
    auto handle = dom::handle_page_event(*context.page, std::move(item));
    auto handled = co_await std::move(handle);
    if (!handled) {
      auto failed = page_failed();
      co_return co_await std::move(failed);
    }
    if (!*handled) co_return common::ok();
    Value message = std::move(**handled);
    if (members::member(message, "type") == Value("bridge-open-external")) {
      auto opened = open_external(context, viewer, message);
      co_return co_await std::move(opened);
    }
    auto sent = send(context, viewer, std::move(message));
    co_return co_await std::move(sent);
  }

  awaitable<Result<void>> pass() {
    dom::PageState* page = context.page ? &*context.page : nullptr;
    // A step started for a page that has since gone is dropped with what it
    // held (its connection, its preparation): the attach reset the state.
    if (cycle && (!page || page->stream != cycle_stream)) cycle.reset();
    // The page opened a dialog while a step was in flight: the page answers
    // nothing until the dialog closes, so the step would only run into its
    // command limit. It ends now, as a step on the page's own session gives way
    // to a dialog at once, and snapshots stay off until the next attach.
    if (cycle && page->session.dialog_open()) {
      auto ended = snapshot_done(common::fail(std::string(cdp::waiting_for_dialog)));
      co_return co_await std::move(ended);
    }
    const bool queued = page && (!page->active || !page->outgoing.empty() || !page->page_events.empty());

    awaitable<void> renew_wait = page ? async::sleep_until(context.renew_deadline) : async::never<void>();
    awaitable<void> surfaces_wait = page && !cycle && !page->session.dialog_open() && context.surfaces_enabled
                                        ? async::sleep_until(context.surfaces_deadline)
                                        : async::never<void>();
    awaitable<Result<SnapshotRun>> cycle_wait = cycle ? cycle->join() : async::never<Result<SnapshotRun>>();
    awaitable<std::optional<window_observer::ObserverUpdate>> observer_wait =
        observer_closed ? async::never<std::optional<window_observer::ObserverUpdate>>() : context.observer.updates.recv();
    awaitable<pending_input::CaptureEntry> input_wait = input.next();
    awaitable<void> ready_wait = queued ? ready() : async::never<void>();
    awaitable<Result<dom::PageItem>> main_wait =
        page && !queued ? next_main_process_item(*page) : async::never<Result<dom::PageItem>>();
    awaitable<Result<cdp::Event>> event_wait = page && !queued ? cdp::next_event(page->session) : async::never<Result<cdp::Event>>();

    auto winner = co_await async::select(async::Order::random, std::move(renew_wait), std::move(surfaces_wait),
                                         std::move(observer_wait), std::move(input_wait), std::move(ready_wait),
                                         std::move(main_wait), std::move(event_wait), std::move(cycle_wait));
    switch (winner.index()) {
      case 0: {
        auto renewed = renew();
        co_await std::move(renewed);
        co_return common::ok();
      }
      case 1: {
        auto executor = co_await boost::asio::this_coro::executor;
        start_snapshot(executor);
        co_return common::ok();
      }
      case 2: {
        auto& update = std::get<2>(winner);
        if (!update) {
          observer_closed = true;  // drops out of the wait from now on
          co_return common::ok();
        }
        auto observed = observe(std::move(*update));
        co_return co_await std::move(observed);
      }
      case 3: {
        auto handled = viewer_command(std::move(std::get<3>(winner)));
        co_return co_await std::move(handled);
      }
      case 4: {
        if (!context.page->active) {
          auto failed = page_failed();
          co_return co_await std::move(failed);
        }
        // The queued item the ready branch stood for.
        auto handled = page_item(std::move(*dom::next_page_item(*context.page)));
        co_return co_await std::move(handled);
      }
      case 5: {
        auto& item = std::get<5>(winner);
        if (!item) {
          auto failed = page_failed();
          co_return co_await std::move(failed);
        }
        auto handled = page_item(std::move(*item));
        co_return co_await std::move(handled);
      }
      case 7: {
        auto done = snapshot_done(std::move(std::get<7>(winner)));
        co_return co_await std::move(done);
      }
      default: {
        auto& event = std::get<6>(winner);
        if (!event) {
          auto failed = page_failed();
          co_return co_await std::move(failed);
        }
        const std::uint64_t sequence = context.page->input_sequence;
        auto handled = page_item(dom::EventItem{std::move(*event), sequence});
        co_return co_await std::move(handled);
      }
    }
  }
};

}  // namespace

MergeOutcome merge_update(std::vector<applications::TabEntry>& old_tabs, std::set<std::string>& opened,
                          const std::string& selected, bool attached, std::uint64_t generation,
                          const window_observer::ObserverUpdate& update) {
  MergeOutcome outcome;
  if (update.generation != generation) {
    outcome.dropped = true;
    return outcome;
  }
  std::vector<applications::TabEntry> tabs = old_tabs;
  if (update.application) {
    const auto& part = *update.application;
    std::erase_if(tabs, [&](const applications::TabEntry& t) {
      return !opened.contains(t.id) && !contains(part.target_ids, t.id);
    });
    for (const auto& entry : part.tabs) put(tabs, entry);
  }
  if (update.browser) {
    const auto& part = *update.browser;
    // Tabs opened from a tab of this capture belong to it too, down the chain.
    for (std::size_t passes = 0; passes < part.openers.size(); ++passes) {
      bool added = false;
      for (const auto& [target, opener] : part.openers) {
        if (!opened.contains(target) && opened.contains(opener)) {
          opened.insert(target);
          added = true;
        }
      }
      if (!added) break;
    }
    for (auto it = opened.begin(); it != opened.end();) {
      if (contains(part.target_ids, *it)) {
        ++it;
        continue;
      }
      const std::string gone = *it;
      std::erase_if(tabs, [&](const applications::TabEntry& t) { return t.id == gone; });
      it = opened.erase(it);
    }
    for (const auto& entry : part.tabs)
      if (opened.contains(entry.id)) put(tabs, entry);
  }

  std::optional<std::string> fresh;
  for (const auto& t : tabs) {
    if (!listed(old_tabs, t.id)) {
      fresh = t.id;
      break;
    }
  }
  const bool selected_listed = listed(tabs, selected);
  old_tabs = std::move(tabs);

  if (fresh) {
    outcome.attach = fresh;
  } else if (!attached) {
    if (selected_listed)
      outcome.attach = selected;
    else if (!old_tabs.empty())
      outcome.attach = old_tabs.front().id;
  } else if (!selected_listed && !old_tabs.empty()) {
    outcome.attach = old_tabs.front().id;
  }
  if (!outcome.attach && !selected_listed) outcome.detach = true;
  return outcome;
}

awaitable<Result<void>> operation_loop(CaptureContext& context, const pending_input::PendingInput& input,
                                       const ViewerSender& viewer, const MediaSender& media) {
  Loop loop{context, input, viewer, media};
  for (;;) {
    auto pass = loop.pass();
    auto done = co_await std::move(pass);
    if (!done) co_return done;
  }
}

}  // namespace bridge::application_capture
