#include "bridge/workspace/sessions/opening.hpp"

#include <algorithm>
#include <system_error>

#include "bridge/sources/host_windows.hpp"
#include "bridge/sources/query_runner.hpp"
#include "bridge/formats/dom/page_command.hpp"
#include "bridge/formats/window_resize.hpp"
#include "common/async/timer.hpp"
#include "common/core/random.hpp"
#include "common/process/process.hpp"

namespace bridge::session {

namespace fs = std::filesystem;
namespace async = common::async;
using common::fail;
using common::Result;
using stream_apps::Application;
using stream_apps::ApplicationKind;

std::string_view launch_name(const Application& application) {
  return application.kind == ApplicationKind::store ? std::string_view(application.path)
                                                    : std::string_view(application.match);
}

Result<windows::WindowTarget> resolve_open_target(const host_program::Window& entry, const Application& application) {
  auto marker = windows::bind_window_target(entry, application);
  ORVELLA_TRY(marker);
  auto stream = Uuid{common::random::uuid_v4_bytes()};
  return windows::WindowTarget{application.id, entry.id, std::move(*marker), stream, 0};
}

namespace {

// Starts an application of our own list: an "exe" directly, every other kind
// through the helper's launch query.
boost::asio::awaitable<Result<void>> launch(const Application& application) {
  if (application.kind != ApplicationKind::exe) {
    auto ran = co_await platform::run_named_query("app-launch", application.serialize());
    ORVELLA_CO_TRY(ran);
    co_return Result<void>{};
  }
  const fs::path path(application.path);
  std::error_code ec;
  if (!path.is_absolute() || !fs::is_regular_file(path, ec)) co_return fail(std::string(text::entry_gone));
  if (!common::process::launch_detached(path.string(), {}, std::nullopt, stream_apps::launch_env_remove).ok())
    co_return fail(std::string(text::launch_failed));
  co_return Result<void>{};
}

// The application's window in the helper's list of running windows, if any.
boost::asio::awaitable<Result<std::optional<host_program::Window>>> running_window(const Application& application) {
  auto listed = co_await platform::run_named_query("host-window-metadata", "");
  ORVELLA_CO_TRY(listed);
  auto windows = host_program::Window::list_from_json(members::script_reply(*listed));
  ORVELLA_CO_TRY(windows);
  if (application.kind == ApplicationKind::store) tandry::resolve_window_entries(*windows, tandry::x11_window_resolver());
  co_return tandry::find_window_entry(*windows, application);
}

boost::asio::awaitable<Result<host_program::Window>> wait_for_window(tandry::HostLink& link, const Application& application,
                                                                     std::chrono::milliseconds retry) {
  for (;;) {
    auto listed = co_await tandry::list_host_windows(link, application);
    ORVELLA_CO_TRY(listed);
    if (*listed) co_return std::move(**listed);
    co_await async::sleep(retry);
  }
}

Value waiting_state() {
  return Value{{"type", "state"}, {"state", "connecting"}, {"message", std::string(text::waiting_window)}};
}

}  // namespace

boost::asio::awaitable<Result<void>> open_video_stream(const OpeningContext& context, TaskSlots& slots,
                                                       const std::optional<Application>& application,
                                                       bool catalog_entry_known) {
  auto guard = co_await context.host_link->mutex.lock();
  tandry::HostLink& link = context.host_link->link;
  if (!link.working_folder.is_absolute()) co_return fail(std::string(text::data_dir_invalid));

  if (application) {
    auto found = co_await running_window(*application);
    ORVELLA_CO_TRY(found);
    if (!*found) ORVELLA_CO_TRY(co_await launch(*application));
  }
  ORVELLA_CO_TRY(co_await tandry::ensure_sidecar(link));

  std::optional<host_program::Window> window;
  if (application) {
    auto sending = windows::send_event(context.events, windows::Event::Message{slots.current, waiting_state()});
    ORVELLA_CO_TRY(co_await std::move(sending));
    auto waiting = wait_for_window(link, *application, context.settings->window_retry);
    auto waited = co_await async::with_timeout(context.settings->window_wait, std::move(waiting));
    if (!waited) co_return fail(std::string(text::window_timed_out));
    ORVELLA_CO_TRY(*waited);
    window = std::move(**waited);
  }

  std::optional<std::string> name;
  if (application) name = std::string(launch_name(*application));
  auto queried = co_await tandry::query_link(link, application ? "app" : "screen", name);
  ORVELLA_CO_TRY(queried);
  std::string url = std::move(*queried);

  if (window) {
    auto target = resolve_open_target(*window, *application);
    ORVELLA_CO_TRY(target);
    auto pinned = tandry::pin_window_link(url, target->target);
    ORVELLA_CO_TRY(pinned);
    url = std::move(*pinned);
    slots.binding.reset();
    slots.binding.emplace(std::move(*target));
  }

  std::optional<window_resize::formats::Binding> binding;
  if (slots.binding) binding = window_resize::formats::Binding{slots.binding->stream, slots.binding->marker.window()};
  auto stream_sent = windows::send_event(context.events, windows::Event::Message{slots.current, window_resize::formats::window_stream(url, binding)});
  ORVELLA_CO_TRY(co_await std::move(stream_sent));
  auto ready = formats::application_ready(slots.application_id, formats::ApplicationMode::stream, catalog_entry_known);
  auto ready_sent = send_event(context.events, windows::Event::Message{slots.current, std::move(ready)});
  ORVELLA_CO_TRY(co_await std::move(ready_sent));
  co_return Result<void>{};
}

namespace {

// The application and its catalog entry, resolved once per task.
boost::asio::awaitable<Result<OpeningState>> resolve_application(const OpeningContext& context,
                                                                 const std::string& application_id) {
  if (application_id == desktop_application_id) co_return OpeningState{};
  const auto& queries = context.settings->queries;
  auto listed = co_await windows::cached_app_list(*context.app_list_cache, queries);
  ORVELLA_CO_TRY(listed);
  auto it = std::find_if(listed->begin(), listed->end(), [&](const Application& a) { return a.id == application_id; });
  if (it == listed->end()) co_return fail(std::string(text::application_gone));
  OpeningState state{*it, std::nullopt};
  state.entry = co_await windows::find_catalog_entry(*state.application, context.catalog, queries);
  co_return state;
}

// Stops the running application when its mode must change.
boost::asio::awaitable<Result<void>> restart_check(const OpeningContext& context, const TaskSlots& slots,
                                                   const applications::formats::CatalogEntry& entry) {
  auto observed = co_await context.settings->queries.verify(entry);
  ORVELLA_CO_TRY(observed);
  if (!observed->running) co_return Result<void>{};
  const formats::ApplicationMode requested = slots.dom_requested ? formats::ApplicationMode::dom : formats::ApplicationMode::stream;
  const bool restart = observed->process.has_value() != slots.dom_requested ||
                       (slots.last_mode && *slots.last_mode != requested);
  if (!restart) co_return Result<void>{};
  if (!observed->executable) co_return fail(std::string(text::no_start_path));
  Value input{{"executable", *observed->executable}, {"profile", nullptr}};
  if (entry.isolated_profile) input["profile"] = *entry.isolated_profile;
  auto stopped = co_await platform::run_named_query("app-stop", input.dump());
  ORVELLA_CO_TRY(stopped);
  co_return Result<void>{};
}

}  // namespace

boost::asio::awaitable<Result<void>> open_application(const OpeningContext& context, TaskSlots& slots) {
  if (!slots.opening_state) {
    auto resolved = co_await resolve_application(context, slots.application_id);
    ORVELLA_CO_TRY(resolved);
    slots.opening_state.emplace(std::move(*resolved));
  }
  const OpeningState state = *slots.opening_state;
  if (!state.entry) {
    if (slots.dom_requested) co_return fail(std::string(text::dom_unsupported));
    auto video = open_video_stream(context, slots, state.application, false);
    co_return co_await std::move(video);
  }
  ORVELLA_CO_TRY(co_await restart_check(context, slots, *state.entry));
  if (!slots.dom_requested) {
    auto video = open_video_stream(context, slots, state.application, true);
    co_return co_await std::move(video);
  }

  if (!context.data_dir.is_absolute()) co_return fail(std::string(text::data_dir_invalid));
  std::string folder = slots.application_id;
  std::replace(folder.begin(), folder.end(), ':', '-');
  auto capture = context.settings->capture(context.executor, *state.entry, context.data_dir / folder, context.stun_url);
  (void)capture.input.push(pending_input::CaptureOperation{slots.current, dom::formats::open_command()});
  slots.capture.reset();
  slots.capture.emplace(std::move(capture));
  slots.pending_operation = true;
  slots.pending_stream = slots.current;
  co_return Result<void>{};
}

}  // namespace bridge::session
