#include "bridge/workspace/session_windows/window_binding.hpp"

#include <X11/Xlib.h>
#include <unistd.h>

#include <system_error>

#include "bridge/sources/platform_query/proc.hpp"
#include "bridge/workspace/session_windows/identity.hpp"
#include "common/core/random.hpp"
#include "common/core/text.hpp"
#include "common/x11/properties.hpp"

namespace bridge::session::windows {
namespace {

common::Error error(std::string_view text) { return common::Error(std::string(text)); }

std::optional<std::string> resolve_identity(WindowSystem& system, std::uint64_t window, std::uint32_t pid,
                                            const std::string& hint) {
  return system.with_display([&](common::x11::Display& display) {
    auto facts = stream_apps::display_window_facts(display, system.proc_root());
    return stream_apps::resolve_window_app(*facts, window, pid, hint);
  });
}

bool holds_mark(common::x11::Display& display, std::uint64_t window, const std::string& property) {
  auto values = common::x11::cardinal_property(display, window, property);
  return values && values->size() == 1 && (*values)[0] == 1;
}

bool in_names(const std::vector<std::string>& names, std::string_view identity) {
  for (const auto& n : names)
    if (common::text::equals_ascii_case_insensitive(n, identity)) return true;
  return false;
}

}  // namespace

WindowSystem::WindowSystem(common::x11::Display display, std::filesystem::path proc_root)
    : display_(std::move(display)), proc_root_(std::move(proc_root)) {}

common::Result<std::shared_ptr<WindowSystem>> WindowSystem::open(const std::string& display_name,
                                                                 std::filesystem::path proc_root) {
  auto display = common::x11::Display::open(display_name);
  if (!display.ok()) return display.error();
  return std::make_shared<WindowSystem>(std::move(*display), std::move(proc_root));
}

common::Result<std::shared_ptr<WindowSystem>> WindowSystem::shared() {
  static std::mutex mutex;
  static std::shared_ptr<WindowSystem> system;
  std::lock_guard lock(mutex);
  if (!system) {
    auto opened = open();
    if (!opened.ok()) return opened.error();
    system = std::move(*opened);
  }
  return system;
}

WindowMarker::WindowMarker(std::shared_ptr<WindowSystem> system, std::string property, std::string hint,
                           std::vector<std::string> identity_names, std::uint64_t window,
                           std::uint64_t creation_time, std::uint32_t process_id)
    : system_(std::move(system)),
      property_(std::move(property)),
      hint_(std::move(hint)),
      identity_names_(std::move(identity_names)),
      window_(window),
      creation_time_(creation_time),
      process_id_(process_id) {}

WindowMarker::WindowMarker(WindowMarker&& o) noexcept
    : system_(std::move(o.system_)),
      property_(std::move(o.property_)),
      hint_(std::move(o.hint_)),
      identity_names_(std::move(o.identity_names_)),
      window_(o.window_),
      creation_time_(o.creation_time_),
      process_id_(o.process_id_) {}

WindowMarker::~WindowMarker() { release(); }

void WindowMarker::release() {
  if (!system_) return;
  auto system = std::move(system_);
  system_.reset();
  system->with_display([&](common::x11::Display& display) {
    // Another program may have changed the value: then it is theirs now.
    if (holds_mark(display, window_, property_)) common::x11::delete_property(display, window_, property_);
  });
}

common::Result<std::uint64_t> parse_window_target(std::string_view target) {
  constexpr std::string_view prefix = "window:", suffix = ":0";
  if (target.size() < 9 || !target.starts_with(prefix) || !target.ends_with(suffix))
    return error(text::target_invalid);
  std::string_view number = target.substr(prefix.size(), target.size() - prefix.size() - suffix.size());
  if (number.starts_with('+')) number.remove_prefix(1);
  if (number.empty()) return error(text::target_invalid);
  std::uint64_t value = 0;
  for (char c : number) {
    if (c < '0' || c > '9') return error(text::target_invalid);
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return error(text::target_invalid);
    value = value * 10 + digit;
  }
  if (value == 0) return error(text::target_invalid);
  return value;
}

common::Result<WindowMarker> bind_window_target(std::shared_ptr<WindowSystem> system,
                                                const host_program::Window& entry,
                                                const stream_apps::Application& application) {
  auto handle = parse_window_target(entry.id);
  if (!handle.ok()) return handle.error();
  const bool store = application.kind == stream_apps::ApplicationKind::store;
  std::optional<std::string_view> executable;
  if (!store) executable = application.match;
  auto created = window_resize::check_window_owner(*system, *handle, entry.pid, executable);
  if (!created.ok()) return created.error();

  std::vector<std::string> names;
  if (store) {
    auto identity = resolve_identity(*system, *handle, entry.pid, entry.app_name);
    if (!identity || !stream_apps::StreamApp::matches_executable(application, *identity))
      return error(text::other_application);
    names.push_back(application.path);
    for (const auto& id : application.window_ids)
      if (!in_names(names, id)) names.push_back(id);
  }

  std::string property = "Orvella.Resize." + common::random::uuid_v4();
  const bool marked = system->with_display([&](common::x11::Display& display) {
    return common::x11::set_cardinal_property(display, *handle, property, {1});
  });
  if (!marked) return error(text::window_unchangeable);
  return WindowMarker(std::move(system), std::move(property), entry.app_name, std::move(names), *handle, *created,
                      entry.pid);
}

common::Result<WindowMarker> bind_window_target(const host_program::Window& entry,
                                                const stream_apps::Application& application) {
  auto system = WindowSystem::shared();
  if (!system.ok()) return error(text::window_unchangeable).caused_by(system.error().chain());
  return bind_window_target(std::move(*system), entry, application);
}

common::Result<void> check_window_target(const WindowMarker& marker) {
  WindowSystem& system = marker.system();
  auto created = window_resize::check_window_owner(system, marker.window(), marker.process_id(), std::nullopt);
  if (!created.ok()) return created.error();
  const bool marked = system.with_display(
      [&](common::x11::Display& display) { return holds_mark(display, marker.window(), marker.property()); });
  if (*created != marker.creation_time() || !marked) return error(text::binding_stale);
  if (!marker.identity_names().empty()) {
    auto identity = resolve_identity(system, marker.window(), marker.process_id(), marker.hint());
    if (!identity || !in_names(marker.identity_names(), *identity)) return error(text::other_application);
  }
  return {};
}

common::Result<void> register_stream(StreamRegistry& registry, const std::string& application_id,
                                     const Uuid& stream) {
  for (const auto& [app, s] : registry)
    if (s == stream && app != application_id) return error(text::stream_taken);
  registry[application_id] = stream;
  return {};
}

std::optional<std::string> stream_application(StreamRegistry& registry, const Uuid& stream) {
  for (auto it = registry.begin(); it != registry.end(); ++it) {
    if (it->second == stream) {
      std::string app = it->first;
      registry.erase(it);
      return app;
    }
  }
  return std::nullopt;
}

}  // namespace bridge::session::windows

namespace bridge::window_resize {
namespace {
common::Error error(std::string_view text) { return common::Error(std::string(text)); }
}  // namespace

common::Result<uid_t> process_user_sid(const std::filesystem::path& proc_root, std::uint32_t process_id) {
  platform_query::ProcTree proc(proc_root);
  auto uid = proc.uid(static_cast<pid_t>(process_id));
  if (!uid) return error(session::windows::text::user_unverified);
  return *uid;
}

common::Result<std::uint64_t> check_window_owner(session::windows::WindowSystem& system, std::uint64_t window,
                                                 std::uint32_t expected_process_id,
                                                 std::optional<std::string_view> executable_name) {
  namespace text = session::windows::text;
  const auto& root = system.proc_root();
  platform_query::ProcTree proc(root);
  const auto pid = static_cast<pid_t>(expected_process_id);

  // Alive, the same process, and a top-level window of its own.
  const bool owned = system.with_display([&](common::x11::Display& display) {
    auto described = display.describe(window);
    if (!described || described->pid == 0 || described->pid != expected_process_id) return false;
    auto top = display.top_level_of(window);
    return top && *top == window;
  });
  std::error_code ec;
  if (!owned || expected_process_id == 0 || !std::filesystem::is_directory(root / std::to_string(pid), ec))
    return error(text::window_gone);

  // The same login session as ours.
  const pid_t self = ::getpid();
  auto own_session = proc.session(self);
  auto their_session = proc.session(pid);
  if (!own_session || !their_session) return error(text::window_unchangeable);
  if (*own_session != *their_session) return error(text::other_session);

  // The process itself must be readable.
  auto stat = proc.stat(pid);
  if (!stat) return error(text::process_unverified);

  // The same user.
  auto theirs = process_user_sid(root, expected_process_id);
  if (!theirs.ok()) return theirs.error();
  auto ours = process_user_sid(root, static_cast<std::uint32_t>(self));
  if (!ours.ok()) return ours.error();
  if (*theirs != *ours) return error(text::other_user);

  // The right program, by the executable's stem.
  if (executable_name) {
    auto image = proc.executable(pid);
    if (!image) return error(text::window_unchangeable);
    std::string stem = std::filesystem::path(*image).stem().string();
    if (!common::text::is_valid_utf8(stem)) stem.clear();
    std::string_view wanted = *executable_name;
    while (wanted.ends_with(".exe")) wanted.remove_suffix(4);
    if (!common::text::equals_ascii_case_insensitive(stem, wanted)) return error(text::other_application);
  }
  return stat->start_ticks;
}

}  // namespace bridge::window_resize
