#include "bridge/workspace/session_windows/identity.hpp"

#include <fstream>
#include <iterator>

#include "bridge/formats/session.hpp"
#include "common/core/text.hpp"
#include "common/x11/window_control.hpp"
#include "common/x11/x11.hpp"

namespace bridge::stream_apps {
namespace {

class DisplayFacts final : public WindowFacts {
public:
  DisplayFacts(common::x11::Display* display, std::filesystem::path proc_root)
      : display_(display), proc_root_(std::move(proc_root)) {}

  bool is_window(WindowHandle window) override {
    if (!display_ || window == 0) return false;
    return common::x11::exists(*display_, window);
  }

  std::uint32_t window_process(WindowHandle window) override {
    if (!display_) return 0;
    auto described = display_->describe(window);
    return described ? described->pid : 0;
  }

  void enum_child_windows(WindowHandle window, const std::function<bool(WindowHandle)>& visit) override {
    if (display_) (void)walk(window, visit);
  }

  std::optional<std::string> process_app_user_model_id(std::uint32_t process_id) override {
    return stream_apps::process_app_user_model_id(process_id, proc_root_);
  }

private:
  // Depth first, like the system's child enumeration; false once `visit` stopped it.
  bool walk(WindowHandle parent, const std::function<bool(WindowHandle)>& visit) {
    for (const common::x11::WindowId child : display_->children(parent)) {
      if (!visit(child)) return false;
      if (!walk(child, visit)) return false;
    }
    return true;
  }

  common::x11::Display* display_;
  std::filesystem::path proc_root_;
};

// The facts over a display of its own.
class OwnedDisplayFacts final : public WindowFacts {
public:
  OwnedDisplayFacts(std::optional<common::x11::Display> display, std::filesystem::path proc_root)
      : display_(std::move(display)), facts_(display_ ? &*display_ : nullptr, std::move(proc_root)) {}
  bool is_window(WindowHandle w) override { return facts_.is_window(w); }
  std::uint32_t window_process(WindowHandle w) override { return facts_.window_process(w); }
  void enum_child_windows(WindowHandle w, const std::function<bool(WindowHandle)>& visit) override {
    facts_.enum_child_windows(w, visit);
  }
  std::optional<std::string> process_app_user_model_id(std::uint32_t pid) override {
    return facts_.process_app_user_model_id(pid);
  }

private:
  std::optional<common::x11::Display> display_;
  DisplayFacts facts_;
};

}  // namespace

std::unique_ptr<WindowFacts> display_window_facts(common::x11::Display& display,
                                                  const std::filesystem::path& proc_root) {
  return std::make_unique<DisplayFacts>(&display, proc_root);
}

std::unique_ptr<WindowFacts> x11_window_facts(std::filesystem::path proc_root) {
  std::optional<common::x11::Display> display;
  if (auto opened = common::x11::Display::open(); opened.ok()) display.emplace(std::move(*opened));
  return std::make_unique<OwnedDisplayFacts>(std::move(display), std::move(proc_root));
}

std::string strip_exe_suffixes(std::string_view name) {
  std::string out = common::text::ascii_lower(name);
  while (out.size() >= 4 && out.compare(out.size() - 4, 4, ".exe") == 0) out.resize(out.size() - 4);
  return out;
}

std::optional<std::string> resolve_window_app(WindowFacts& facts, WindowHandle window, std::uint32_t process_id,
                                              std::string_view process_name) {
  if (window == 0 || !facts.is_window(window)) return std::nullopt;
  const std::uint32_t owner = facts.window_process(window);
  if (owner == 0 || owner != process_id) return std::nullopt;
  if (strip_exe_suffixes(process_name) == "applicationframehost") {
    ChildAppIds state{.facts = &facts};
    facts.enum_child_windows(window, [&](WindowHandle child) { return enum_child_app_ids(child, state); });
    if (state.count > max_frame_children || state.identities.size() != 1) return std::nullopt;
    return *state.identities.begin();
  }
  return facts.process_app_user_model_id(process_id);
}

bool enum_child_app_ids(WindowHandle child, ChildAppIds& state) {
  state.count += 1;
  if (state.count > max_frame_children) return false;
  const std::uint32_t pid = state.facts->window_process(child);
  if (!state.seen_processes.insert(pid).second) return true;
  if (auto id = state.facts->process_app_user_model_id(pid)) state.identities.insert(common::text::ascii_lower(*id));
  return true;
}

std::optional<std::string> process_app_user_model_id(std::uint32_t process_id,
                                                     const std::filesystem::path& proc_root) {
  if (process_id == 0) return std::nullopt;
  std::ifstream in(proc_root / std::to_string(process_id) / "environ", std::ios::binary);
  if (!in) return std::nullopt;
  std::string environ((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  const std::string prefix = std::string(app_id_variable) + "=";
  std::size_t pos = 0;
  while (pos < environ.size()) {
    std::size_t end = environ.find('\0', pos);
    if (end == std::string::npos) end = environ.size();
    std::string_view entry(environ.data() + pos, end - pos);
    if (entry.starts_with(prefix)) {
      std::string value(entry.substr(prefix.size()));
      if (value.empty() || !common::text::is_valid_utf8(value)) return std::nullopt;
      if (common::text::utf16_length(value) > max_app_id_units) return std::nullopt;
      return value;
    }
    pos = end + 1;
  }
  return std::nullopt;
}

bool StreamApp::matches_executable(const Application& application, std::string_view identity) {
  if (application.kind != ApplicationKind::store) return false;
  if (common::text::equals_ascii_case_insensitive(identity, application.path)) return true;
  for (const auto& id : application.window_ids)
    if (common::text::equals_ascii_case_insensitive(identity, id)) return true;
  return false;
}

bool is_browser_like(const Application& application) { return session::formats::is_pinned_match(application.match); }

Value stream_app_json(const Application& application) {
  return Value{{"id", application.id}, {"title", application.title}, {"pinned", is_browser_like(application)},
               {"dom", false}};
}

}  // namespace bridge::stream_apps
