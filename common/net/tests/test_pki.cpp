#include "test_pki.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace nettest {
namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate step failed: ") + what);
}

KeyPtr make_key() {
  KeyPtr key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  check(key != nullptr, "key");
  return key;
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

CertPtr make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, const char* san,
                  long not_before_days, long not_after_days, long serial) {
  CertPtr cert(X509_new(), &X509_free);
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), not_before_days * 86400);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), not_after_days * 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (san == nullptr) {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_ext(cert.get(), signer, NID_subject_alt_name, san);
  }
  add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  check(X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0, "sign");
  return cert;
}

void write_cert(const std::string& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "w");
  check(f != nullptr, "open cert file");
  PEM_write_X509(f, cert);
  std::fclose(f);
}

void write_key(const std::string& path, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  check(f != nullptr, "open key file");
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

const char* name_of(ServerCert which) {
  switch (which) {
    case ServerCert::good: return "good";
    case ServerCert::wrong_host: return "wrong-host";
    case ServerCert::expired: return "expired";
    case ServerCert::untrusted: return "untrusted";
  }
  return "";
}

struct Holder {
  TestPki pki;
  ~Holder() {
    std::error_code ignored;
    std::filesystem::remove_all(pki.dir, ignored);
  }
};

}  // namespace

const TestPki& TestPki::get() {
  static Holder holder = [] {
    Holder h;
    char tmpl[] = "/tmp/orvella-net-pki-XXXXXX";
    check(::mkdtemp(tmpl) != nullptr, "temp folder");
    h.pki.dir = tmpl;
    const std::string d = h.pki.dir + "/";

    auto ca_key = make_key();
    auto ca = make_cert(ca_key.get(), "Orvella Test CA", nullptr, nullptr, nullptr, -1, 30, 1);
    write_cert(d + "ca.pem", ca.get());
    auto other_key = make_key();
    auto other_ca = make_cert(other_key.get(), "Unknown Test CA", nullptr, nullptr, nullptr, -1, 30, 2);

    const char* local = "DNS:localhost,IP:127.0.0.1,IP:::1";
    struct Spec {
      ServerCert which;
      const char* san;
      X509* issuer;
      EVP_PKEY* issuer_key;
      long from, to;
    } specs[] = {
        {ServerCert::good, local, ca.get(), ca_key.get(), -1, 30},
        {ServerCert::wrong_host, "DNS:other.invalid", ca.get(), ca_key.get(), -1, 30},
        {ServerCert::expired, local, ca.get(), ca_key.get(), -3, -1},
        {ServerCert::untrusted, local, other_ca.get(), other_key.get(), -1, 30},
    };
    long serial = 10;
    for (const auto& s : specs) {
      auto key = make_key();
      auto cert = make_cert(key.get(), "server", s.issuer, s.issuer_key, s.san, s.from, s.to, serial++);
      write_cert(d + name_of(s.which) + ".pem", cert.get());
      write_key(d + name_of(s.which) + ".key", key.get());
    }
    ::setenv("SSL_CERT_FILE", (d + "ca.pem").c_str(), 1);
    return h;
  }();
  return holder.pki;
}

std::string TestPki::cert_file(ServerCert which) const { return dir + "/" + name_of(which) + ".pem"; }
std::string TestPki::key_file(ServerCert which) const { return dir + "/" + name_of(which) + ".key"; }

std::shared_ptr<boost::asio::ssl::context> TestPki::server_context(ServerCert which) const {
  auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  ctx->use_certificate_chain_file(cert_file(which));
  ctx->use_private_key_file(key_file(which), boost::asio::ssl::context::pem);
  return ctx;
}

}  // namespace nettest
