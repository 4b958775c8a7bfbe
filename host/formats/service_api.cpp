#include "host/formats/service_api.hpp"

#include "common/json/json.hpp"

namespace service_api {

namespace cj = common::json;

constexpr auto describe(cj::For<DeskUserCredentials>) {
  using namespace cj;
  return record<DeskUserCredentials>("DeskUserCredentials", required("uuid", &DeskUserCredentials::uuid),
                                     required("password", &DeskUserCredentials::password))
      .skip_unknown();
}

constexpr auto describe(cj::For<IceServerConfig>) {
  using namespace cj;
  return record<IceServerConfig>("IceServerConfig", required("urls", &IceServerConfig::urls),
                                 optional("username", &IceServerConfig::username),
                                 optional("credential", &IceServerConfig::credential))
      .skip_unknown();
}

constexpr auto describe(cj::For<IceServersResponseData>) {
  using namespace cj;
  using R = IceServersResponseData;
  return record<R>("IceServersResponseData", required("iceServers", &R::ice_servers),
                   optional("expiresAt", &R::expires_at), optional("refreshAfter", &R::refresh_after))
      .skip_unknown();
}

template <class T>
constexpr auto describe(cj::For<ApiResponse<T>>) {
  using namespace cj;
  using R = ApiResponse<T>;
  return record<R>("ApiResponse", required("code", &R::code), required("data", &R::data),
                   required("message", &R::message))
      .skip_unknown();
}

template <class T>
common::Result<ApiResponse<T>> ApiResponse<T>::from_json(std::string_view text) {
  return cj::from_text<ApiResponse<T>>(text);
}

template struct ApiResponse<DeskUserCredentials>;
template struct ApiResponse<IceServersResponseData>;

std::string DeskUserCredentials::serialize(const DeskUserCredentials& credentials) {
  return cj::to_text(credentials);
}

}  // namespace service_api
