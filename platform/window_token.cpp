#include "platform/window_token.hpp"

#include "common/json/json.hpp"
#include "common/core/encodings.hpp"

namespace window_token {

namespace cj = common::json;

constexpr auto describe(cj::For<WindowResumeTokenPayload>) {
  using namespace cj;
  using P = WindowResumeTokenPayload;
  return record<P>("WindowResumeTokenPayload", required("kind", &P::kind), required("id", &P::id),
                   optional("title", &P::title), optional("appName", &P::app_name),
                   optional("executableName", &P::executable_name), optional("pid", &P::pid))
      .skip_unknown()
      .omit_absent();
}

std::string payload_json(const WindowResumeTokenPayload& payload) { return cj::to_text(payload); }

std::string encode(const WindowResumeTokenPayload& payload) {
  std::string token(kPrefix);
  token += common::encoding::base64url_encode(payload_json(payload));
  return token;
}

std::optional<WindowResumeTokenPayload> decode(std::string_view token) {
  if (!token.starts_with(kPrefix)) return std::nullopt;
  const auto json = common::encoding::base64url_decode(token.substr(kPrefix.size()));
  if (!json.ok()) return std::nullopt;
  auto payload = cj::from_text<WindowResumeTokenPayload>(*json);
  if (!payload.ok()) return std::nullopt;
  return std::move(*payload);
}

}  // namespace window_token
