#include "bridge/sources/devtools/recorder.hpp"

#include <cstddef>

namespace bridge::dom {
namespace detail {
extern const unsigned char recorder_bundle_bytes[];
extern const std::size_t recorder_bundle_size;
}  // namespace detail

std::string_view recorder_bundle() {
  return {reinterpret_cast<const char*>(detail::recorder_bundle_bytes), detail::recorder_bundle_size};
}

std::string recorder_prelude(const common::json::Uuid& stream, const common::json::Value& styles, std::string_view stun,
                             std::string_view bundle) {
  namespace j = common::json;
  const std::string stream_text = j::write(j::Value(stream.to_string()));
  const std::string styles_text = j::write(styles);
  const std::string stun_text = stun.empty() ? std::string("null") : j::write(j::Value(std::string(stun)));
  std::string out;
  out.reserve(stream_text.size() + styles_text.size() + stun_text.size() + bundle.size() + 80);
  out += "window.__ovStream=";
  out += stream_text;
  out += ";window.__ovStyles=";
  out += styles_text;
  out += ";window.__ovVideo={stun:";
  out += stun_text;
  out += "};";
  out += bundle;
  out += "\n;true";
  return out;
}

}  // namespace bridge::dom
