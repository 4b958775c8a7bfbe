// The panel's files as the program stores them (brotli) and serves them, and the
// content security policy every page is served with.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace desktop::ui {

namespace generated {
struct StoredAsset {
  const char* path;
  const char* mime;
  const unsigned char* data;
  std::size_t size;
};
extern const StoredAsset kAssets[];
extern const std::size_t kAssetCount;
extern const char kScriptHash[];
}  // namespace generated

struct Asset {
  std::string mime;
  std::string bytes;
};

// "/index.html", "/panel.css", "/panel.js", "/mark.png"; nothing for any other path.
std::optional<Asset> asset(std::string_view path);

// The policy with panel.js's hash in script-src; `ipc_origin` is the origin of
// the shell's command channel.
std::string content_security_policy(std::string_view ipc_origin);

}  // namespace desktop::ui
