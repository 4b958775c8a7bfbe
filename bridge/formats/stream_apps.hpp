// Streamable applications as the discovery script lists them and as the icon
// and launch scripts receive them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/formats/members.hpp"

namespace bridge::stream_apps {

using common::json::Value;

enum class ApplicationKind { exe, shortcut, store, bundle };
constexpr auto describe(common::json::For<ApplicationKind>) {
  using namespace common::json;
  return enumeration<ApplicationKind>("ApplicationKind", choice("exe", ApplicationKind::exe),
                                      choice("shortcut", ApplicationKind::shortcut),
                                      choice("store", ApplicationKind::store),
                                      choice("bundle", ApplicationKind::bundle));
}

// The kind as a JSON string value.
Value to_value(ApplicationKind kind);

// Names removed from the environment of an application we start: with them
// set, an Electron application would run as plain Node.js.
inline const std::vector<std::string> launch_env_remove = {"ELECTRON_RUN_AS_NODE", "NODE_OPTIONS"};

struct Application {
  std::string id;                    // left out: empty
  std::string title;
  std::optional<std::string> icon;   // written only when present
  std::string path;
  ApplicationKind kind = ApplicationKind::exe;
  std::vector<std::string> window_ids;
  members::Nullable<std::string> executable;
  members::Nullable<std::string> bundle_id;
  std::string match;

  // Reads the discovery script's reply.
  static common::Result<std::vector<Application>> list_from_json(std::string_view reply);
  // The icon script's input: a JSON array of the given applications.
  static std::string list_to_json(const std::vector<const Application*>& applications);
  // The launch script's input.
  std::string serialize() const;

  friend bool operator==(const Application&, const Application&) = default;
};
constexpr auto describe(common::json::For<Application>) {
  using namespace common::json;
  return record<Application>("Application", defaulted("id", &Application::id),
                             required("title", &Application::title), optional("icon", &Application::icon),
                             required("path", &Application::path), required("kind", &Application::kind),
                             defaulted("windowIds", &Application::window_ids),
                             defaulted("executable", &Application::executable),
                             defaulted("bundle_id", &Application::bundle_id), required("match", &Application::match))
      .omit_absent();
}

}  // namespace bridge::stream_apps
