// Certificates made at run time for the TLS tests: a trusted test authority
// (exported through SSL_CERT_FILE) and server certificates signed by it or by
// an authority nobody trusts. Nothing is kept after the process ends.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/ssl/context.hpp>

namespace nettest {

enum class ServerCert {
  good,        // localhost, 127.0.0.1 and ::1, signed by the trusted authority
  wrong_host,  // only other.invalid, signed by the trusted authority
  expired,     // localhost and 127.0.0.1, expired yesterday
  untrusted,   // localhost and 127.0.0.1, signed by an unknown authority
};

class TestPki {
public:
  // Made once per process; sets SSL_CERT_FILE to the trusted authority.
  static const TestPki& get();

  std::string cert_file(ServerCert which) const;
  std::string key_file(ServerCert which) const;
  std::shared_ptr<boost::asio::ssl::context> server_context(ServerCert which) const;

  std::string dir;
};

}  // namespace nettest
