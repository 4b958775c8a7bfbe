#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "bridge/link/service_api/address.hpp"
#include "bridge/link/service_api/exchange.hpp"

namespace bridge {
namespace {

using service_api::kAddressRules;
using service_api::kBadAddress;

struct Case {
  const char* input;
  const char* canonical;     // nullptr: refused
  std::string_view refusal;  // when refused
};

TEST(BridgeLinkAddress, CanonicalFormsAndRefusals) {
  const Case cases[] = {
      {"https://ov.example.com/", "https://ov.example.com", {}},
      {"HTTPS://OV.Example.COM:443", "https://ov.example.com", {}},
      {"https://ov.example.com:8443", "https://ov.example.com:8443", {}},
      {"  https://ov.example.com  ", "https://ov.example.com", {}},
      {"https://bücher.example", "https://xn--bcher-kva.example", {}},
      {"http://localhost", "http://localhost", {}},
      {"http://LOCALHOST:8080", "http://localhost:8080", {}},
      {"http://127.0.0.1:3000/", "http://127.0.0.1:3000", {}},
      {"http://[::1]:3000", "http://[::1]:3000", {}},
      {"http://127.0.0.2", nullptr, kAddressRules},
      {"http://192.168.1.10", nullptr, kAddressRules},
      {"http://ov.example.com", nullptr, kAddressRules},
      {"ftp://ov.example.com", nullptr, kAddressRules},
      {"wss://ov.example.com", nullptr, kAddressRules},
      {"https://ov.example.com/app", nullptr, kAddressRules},
      {"https://ov.example.com?", nullptr, kAddressRules},
      {"https://ov.example.com/#", nullptr, kAddressRules},
      {"https://user@ov.example.com", nullptr, kAddressRules},
      {"https://user:pw@ov.example.com", nullptr, kAddressRules},
      {"ov.example.com", nullptr, kBadAddress},
      {"", nullptr, kBadAddress},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = service_api::normalize_server_url(c.input);
    if (c.canonical) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, c.canonical);
      auto again = service_api::normalize_server_url(*r);
      ASSERT_TRUE(again.ok());
      EXPECT_EQ(*again, *r);
    } else {
      ASSERT_FALSE(r.ok()) << *r;
      EXPECT_EQ(r.error().message(), c.refusal);
    }
  }
}

TEST(BridgeLinkAddress, DevicesEndpoint) {
  auto api = service_api::devices_api("HTTPS://ov.example.com/", "s");
  ASSERT_TRUE(api.ok()) << api.error().message();
  EXPECT_EQ(api->url, "https://ov.example.com/api/cli/v1/devices");
  EXPECT_EQ(api->secret, "s");
  EXPECT_FALSE(service_api::devices_api("http://ov.example.com", "s").ok());
}

class Env {
public:
  Env(const char* name, const char* value) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~Env() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(BridgeLinkAddress, DefaultDataDirectory) {
  {
    Env xdg("XDG_DATA_HOME", "/data/u");
    Env home("HOME", "/home/u");
    EXPECT_EQ(service_api::default_data_dir().value(), "/data/u/Orvella/bridge");
  }
  {
    Env xdg("XDG_DATA_HOME", nullptr);
    Env home("HOME", "/home/u");
    EXPECT_EQ(service_api::default_data_dir().value(), "/home/u/.local/share/Orvella/bridge");
  }
  const std::pair<const char*, const char*> refused[] = {{"rel/data", "/home/u"}, {nullptr, "rel"}, {nullptr, nullptr}};
  for (const auto& [x, h] : refused) {
    Env xdg("XDG_DATA_HOME", x);
    Env home("HOME", h);
    auto r = service_api::default_data_dir();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), service_api::kNoDataDir);
  }
}

TEST(BridgeLinkAddress, StatusTextsAndContentTypes) {
  const std::pair<unsigned, std::string_view> statuses[] = {
      {302, service_api::kRedirected},   {301, service_api::kRedirected},     {401, service_api::kAuthRefused},
      {403, service_api::kAuthRefused},  {404, service_api::kNoDeviceApi},    {405, service_api::kNoDeviceApi},
      {429, service_api::kTooManyRequests}, {500, service_api::kUnavailable}, {503, service_api::kUnavailable},
      {418, service_api::kNotAccepted},  {100, service_api::kNotAccepted},    {199, service_api::kNotAccepted},
  };
  for (const auto& [status, text] : statuses)
    EXPECT_EQ(service_api::status_error(status).message(), std::string(text) + "（HTTP " + std::to_string(status) + "）");

  EXPECT_TRUE(service_api::is_json_content_type("application/json"));
  EXPECT_TRUE(service_api::is_json_content_type("APPLICATION/JSON; charset=utf-8"));
  EXPECT_TRUE(service_api::is_json_content_type(" application/json\t;x"));
  EXPECT_FALSE(service_api::is_json_content_type("text/html"));
  EXPECT_FALSE(service_api::is_json_content_type("application/jsonx; charset=utf-8"));
  EXPECT_FALSE(service_api::is_json_content_type("application/json+ld"));
  EXPECT_FALSE(service_api::is_json_content_type("application/json; charset=\x7f"));
}

}  // namespace
}  // namespace bridge
