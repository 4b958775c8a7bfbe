#include "common/net/tls.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <sys/stat.h>

namespace common::net {
namespace {

bool exists(const char* path) {
  struct stat st{};
  return path != nullptr && ::stat(path, &st) == 0;
}

std::string openssl_error() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown TLS library error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

}  // namespace

Result<std::shared_ptr<boost::asio::ssl::context>> make_tls_client_context() {
  std::shared_ptr<boost::asio::ssl::context> ctx;
  try {
    ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
  } catch (const std::exception& e) {
    return Error("cannot create the TLS context").caused_by(e.what());
  }
  SSL_CTX* raw = ctx->native_handle();
  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
  X509_STORE* store = SSL_CTX_get_cert_store(raw);
  bool anchors = false;

  // The system bundle and folder first; they may be missing on a bare system.
  const char* sys_file = X509_get_default_cert_file();
  if (exists(sys_file) && X509_STORE_load_file(store, sys_file) == 1) anchors = true;
  const char* sys_dir = X509_get_default_cert_dir();
  if (exists(sys_dir) && X509_STORE_load_path(store, sys_dir) == 1) anchors = true;
  ERR_clear_error();

  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    if (X509_STORE_load_file(store, file) != 1)
      return Error("cannot load the certificates named by SSL_CERT_FILE").caused_by(openssl_error());
    anchors = true;
  }
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') {
    if (!exists(dir) || X509_STORE_load_path(store, dir) != 1)
      return Error("cannot use the certificate folder named by SSL_CERT_DIR").caused_by(openssl_error());
    anchors = true;
  }
  if (!anchors) return Error("no trusted certificate authorities could be loaded");
  return ctx;
}

Result<void> prepare_tls_session(SSL* ssl, const std::string& host, bool is_ip) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (is_ip) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1)
      return Error("cannot set the TLS address check").caused_by(openssl_error());
    return ok();
  }
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1)
    return Error("cannot set the TLS host name check").caused_by(openssl_error());
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1)
    return Error("cannot set the TLS server name").caused_by(openssl_error());
  return ok();
}

Error tls_handshake_error(SSL* ssl, const std::string& host, const std::string& detail) {
  Error e("TLS handshake with " + host + " failed");
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK)
    e.caused_by(std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify));
  else
    e.caused_by(detail);
  return e;
}

}  // namespace common::net
