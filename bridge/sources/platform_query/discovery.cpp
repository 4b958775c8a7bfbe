#include "bridge/sources/platform_query/discovery.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "bridge/formats/media/surfaces.hpp"
#include "bridge/formats/stream_apps.hpp"
#include "common/core/encodings.hpp"
#include "common/core/paths.hpp"
#include "common/json/json.hpp"
#include "common/process/process.hpp"

namespace bridge::platform_query {

namespace fs = std::filesystem;

namespace {

std::vector<fs::path> split_dirs(const char* value, std::vector<fs::path> fallback) {
  if (value == nullptr || *value == '\0') return fallback;
  std::vector<fs::path> out;
  std::string_view text = value;
  while (!text.empty()) {
    auto colon = text.find(':');
    auto part = text.substr(0, colon);
    // Relative entries are ignored, never resolved against the current folder.
    if (!part.empty() && part.front() == '/') out.emplace_back(part);
    if (colon == std::string_view::npos) break;
    text.remove_prefix(colon + 1);
  }
  return out;
}

bool is_true(const std::string& value) { return value == "true"; }

std::optional<std::string> read_file(const fs::path& path, std::size_t cap) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data(cap + 1, '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  const auto n = static_cast<std::size_t>(in.gcount());
  if (n > cap) return std::nullopt;
  data.resize(n);
  return data;
}

bool is_elf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  char magic[4] = {};
  in.read(magic, 4);
  return in.gcount() == 4 && magic[0] == 0x7f && magic[1] == 'E' && magic[2] == 'L' && magic[3] == 'F';
}

// Desktop entries under one applications folder with their desktop-file ids, in path order.
std::vector<std::pair<std::string, fs::path>> entries_under(const fs::path& folder) {
  std::vector<std::pair<std::string, fs::path>> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".desktop") continue;
    std::error_code fec;
    if (!it->is_regular_file(fec)) continue;
    std::string id = fs::relative(it->path(), folder, fec).string();
    std::replace(id.begin(), id.end(), '/', '-');
    out.emplace_back(std::move(id), it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

struct Rgba {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> pixels;
};

Rgba to_rgba(const media::Image& image) {
  Rgba out{image.width, image.height, {}};
  out.pixels.resize(std::size_t(image.width) * image.height * 4);
  for (std::size_t i = 0; i < std::size_t(image.width) * image.height; ++i) {
    const std::uint8_t* p = &image.pixels[i * image.channels];
    std::uint8_t* q = &out.pixels[i * 4];
    switch (image.channels) {
      case 1: q[0] = q[1] = q[2] = p[0]; q[3] = 255; break;
      case 2: q[0] = q[1] = q[2] = p[0]; q[3] = p[1]; break;
      case 3: q[0] = p[0]; q[1] = p[1]; q[2] = p[2]; q[3] = 255; break;
      default: std::copy(p, p + 4, q); break;
    }
  }
  return out;
}

// Area-averaged scaling to 32x32, with colours weighted by their alpha.
media::Image scale_to_32(const Rgba& src) {
  constexpr std::uint32_t size = 32;
  media::Image out;
  out.width = out.height = size;
  out.channels = 4;
  out.pixels.resize(size * size * 4);
  for (std::uint32_t y = 0; y < size; ++y) {
    const std::uint32_t y0 = y * src.height / size, y1 = std::max(y0 + 1, (y + 1) * src.height / size);
    for (std::uint32_t x = 0; x < size; ++x) {
      const std::uint32_t x0 = x * src.width / size, x1 = std::max(x0 + 1, (x + 1) * src.width / size);
      double r = 0, g = 0, b = 0, a = 0, n = 0;
      for (std::uint32_t sy = y0; sy < y1 && sy < src.height; ++sy) {
        for (std::uint32_t sx = x0; sx < x1 && sx < src.width; ++sx) {
          const std::uint8_t* p = &src.pixels[(std::size_t(sy) * src.width + sx) * 4];
          const double alpha = p[3];
          r += p[0] * alpha;
          g += p[1] * alpha;
          b += p[2] * alpha;
          a += alpha;
          n += 1;
        }
      }
      std::uint8_t* q = &out.pixels[(std::size_t(y) * size + x) * 4];
      if (a > 0) {
        q[0] = static_cast<std::uint8_t>(r / a + 0.5);
        q[1] = static_cast<std::uint8_t>(g / a + 0.5);
        q[2] = static_cast<std::uint8_t>(b / a + 0.5);
      }
      q[3] = n > 0 ? static_cast<std::uint8_t>(a / n + 0.5) : 0;
    }
  }
  return out;
}

std::optional<fs::path> find_icon_file(const DiscoverySettings& settings, const std::string& icon) {
  std::error_code ec;
  if (icon.empty()) return std::nullopt;
  if (icon.front() == '/') {
    if (fs::path(icon).extension() == ".png" && fs::is_regular_file(icon, ec)) return fs::path(icon);
    return std::nullopt;
  }
  if (icon.find('/') != std::string::npos) return std::nullopt;
  static constexpr const char* sizes[] = {"32x32", "48x48", "64x64", "128x128", "256x256", "512x512", "24x24",
                                          "22x22", "16x16"};
  for (const auto& base : settings.icon_dirs) {
    for (const char* size : sizes) {
      auto candidate = base / "hicolor" / size / "apps" / (icon + ".png");
      if (fs::is_regular_file(candidate, ec)) return candidate;
    }
  }
  for (const auto& base : settings.pixmap_dirs) {
    auto candidate = base / (icon + ".png");
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

}  // namespace

DiscoverySettings DiscoverySettings::current() {
  DiscoverySettings s;
  std::optional<fs::path> home;
  if (auto h = common::paths::home_dir(); h.ok() && h->is_absolute()) home = *h;
  auto data_home = split_dirs(std::getenv("XDG_DATA_HOME"), {});
  if (data_home.empty() && home) data_home.push_back(*home / ".local/share");
  auto data_dirs = split_dirs(std::getenv("XDG_DATA_DIRS"), {"/usr/local/share", "/usr/share"});
  s.data_dirs = data_home;
  s.data_dirs.insert(s.data_dirs.end(), data_dirs.begin(), data_dirs.end());
  s.search_path = split_dirs(std::getenv("PATH"), {"/usr/local/bin", "/usr/bin", "/bin"});
  if (home) s.icon_dirs.push_back(*home / ".icons");
  for (const auto& d : s.data_dirs) s.icon_dirs.push_back(d / "icons");
  s.pixmap_dirs.push_back("/usr/share/pixmaps");
  return s;
}

std::optional<DesktopEntry> read_desktop_entry(const fs::path& path) {
  auto text = read_file(path, 1024 * 1024);
  if (!text) return std::nullopt;
  DesktopEntry entry;
  bool in_entry = false, seen = false;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      in_entry = line == "[Desktop Entry]";
      seen = seen || in_entry;
      continue;
    }
    if (!in_entry) continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    while (!value.empty() && value.front() == ' ') value.erase(value.begin());
    if (key == "Type") entry.type = value;
    else if (key == "Name") entry.name = value;
    else if (key == "Exec") entry.exec = value;
    else if (key == "Icon") entry.icon = value;
    else if (key == "NoDisplay") entry.no_display = is_true(value);
    else if (key == "Hidden") entry.hidden = is_true(value);
    else if (key == "Terminal") entry.terminal = is_true(value);
  }
  if (!seen) return std::nullopt;
  return entry;
}

std::optional<std::vector<std::string>> split_exec(std::string_view exec) {
  std::vector<std::string> out;
  std::string current;
  bool quoted = false, have = false;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    const char c = exec[i];
    if (quoted) {
      if (c == '\\' && i + 1 < exec.size() && std::string_view("\"`$\\").find(exec[i + 1]) != std::string_view::npos) {
        current += exec[++i];
      } else if (c == '"') {
        quoted = false;
      } else {
        current += c;
      }
      continue;
    }
    if (c == '"') {
      quoted = have = true;
    } else if (c == ' ' || c == '\t') {
      if (have) out.push_back(std::move(current));
      current.clear();
      have = false;
    } else if (c == '%' && i + 1 < exec.size()) {
      const char code = exec[++i];
      if (code == '%') {
        current += '%';
        have = true;
      }
      // Field codes (%f %u %i %c %k ...) stand for nothing here.
    } else {
      current += c;
      have = true;
    }
  }
  if (quoted) return std::nullopt;
  if (have) out.push_back(std::move(current));
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> resolve_program(const DiscoverySettings& settings, const std::string& program) {
  std::vector<fs::path> candidates;
  if (program.empty()) return std::nullopt;
  if (program.front() == '/') candidates.emplace_back(program);
  else if (program.find('/') == std::string::npos)
    for (const auto& dir : settings.search_path) candidates.push_back(dir / program);
  for (const auto& c : candidates) {
    std::error_code ec;
    auto real = fs::canonical(c, ec);
    if (ec || !fs::is_regular_file(real, ec) || ::access(real.c_str(), X_OK) != 0) continue;
    if (!is_elf(real)) return std::nullopt;
    return real.string();
  }
  return std::nullopt;
}

common::Result<std::string> app_discovery(const DiscoverySettings& settings) {
  std::set<std::string> seen_ids;
  common::json::Value out = common::json::Value::array();
  for (const auto& dir : settings.data_dirs) {
    for (const auto& [id, path] : entries_under(dir / "applications")) {
      if (!seen_ids.insert(id).second) continue;  // an earlier folder's entry of this id wins
      auto entry = read_desktop_entry(path);
      if (!entry || entry->type != "Application" || entry->no_display || entry->hidden || entry->terminal ||
          entry->name.empty())
        continue;
      auto argv = split_exec(entry->exec);
      if (!argv) continue;
      auto program = resolve_program(settings, argv->front());
      if (!program) continue;
      common::json::Value item = common::json::Value::object();
      item["title"] = entry->name;
      item["path"] = path.string();
      item["kind"] = "shortcut";
      item["executable"] = *program;
      item["match"] = fs::path(*program).filename().string();
      out.push_back(std::move(item));
    }
  }
  return common::json::write(out);
}

std::optional<std::string> icon_data_url(const DiscoverySettings& settings, const std::string& icon) {
  auto file = find_icon_file(settings, icon);
  if (!file) return std::nullopt;
  auto bytes = read_file(*file, 16 * 1024 * 1024);
  if (!bytes) return std::nullopt;
  auto image = media::decode_png(*bytes);
  if (!image.ok() || image->width == 0 || image->height == 0 || image->bit_depth != 8) return std::nullopt;
  auto png = media::encode_png(scale_to_32(to_rgba(*image)));
  if (!png.ok() || png->size() > 8192) return std::nullopt;
  return "data:image/png;base64," + common::encoding::base64_encode(*png);
}

common::Result<std::string> app_icons(const DiscoverySettings& settings, std::string_view input) {
  auto apps = common::json::from_text<std::vector<stream_apps::Application>>(input);
  ORVELLA_TRY(apps);
  common::json::Value out = common::json::Value::array();
  for (const auto& app : *apps) {
    if (app.kind != stream_apps::ApplicationKind::shortcut) continue;
    auto entry = read_desktop_entry(app.path);
    if (!entry) continue;
    auto icon = icon_data_url(settings, entry->icon);
    if (!icon) continue;
    common::json::Value item = common::json::Value::object();
    item["id"] = app.id;
    item["icon"] = *icon;
    out.push_back(std::move(item));
  }
  return common::json::write(out);
}

common::Result<std::string> app_launch(const DiscoverySettings& settings, std::string_view input) {
  auto app = common::json::from_text<stream_apps::Application>(input);
  ORVELLA_TRY(app);
  if (app->kind != stream_apps::ApplicationKind::shortcut) return common::fail("unsupported application kind");
  auto entry = read_desktop_entry(app->path);
  if (!entry || entry->type != "Application") return common::fail("not an application entry");
  auto argv = split_exec(entry->exec);
  if (!argv) return common::fail("invalid Exec line");
  auto program = resolve_program(settings, argv->front());
  if (!program) return common::fail("program not found");
  // Only an entry that discovery lists right now is started.
  auto listed = app_discovery(settings);
  ORVELLA_TRY(listed);
  auto items = common::json::parse_json_value(*listed);
  ORVELLA_TRY(items);
  const bool known = std::any_of(items->begin(), items->end(), [&](const common::json::Value& item) {
    return item["path"].get<std::string>() == app->path;
  });
  if (!known) return common::fail("not a discovered application");
  auto launched = common::process::launch_detached(*program, {argv->begin() + 1, argv->end()}, std::nullopt,
                                                   stream_apps::launch_env_remove);
  ORVELLA_TRY(launched);
  return std::string();
}

}  // namespace bridge::platform_query
