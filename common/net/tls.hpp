// TLS client settings shared by the HTTP and WebSocket clients: peers are
// verified against the system certificate bundle plus SSL_CERT_FILE and
// SSL_CERT_DIR when they are set, with the host name or IP address checked.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/ssl/context.hpp>

#include "common/core/error.hpp"

namespace common::net {

// A TLS 1.2+ client context that verifies peers. Fails when SSL_CERT_FILE or
// SSL_CERT_DIR names something that cannot be loaded, or when no trust anchor
// could be loaded at all.
Result<std::shared_ptr<boost::asio::ssl::context>> make_tls_client_context();

// Sets SNI (for host names only) and the name or address the peer's
// certificate must carry. `host` is the URL host without IPv6 brackets.
Result<void> prepare_tls_session(SSL* ssl, const std::string& host, bool is_ip);

// The text of a failed handshake, with OpenSSL's verification result when the
// certificate was refused.
Error tls_handshake_error(SSL* ssl, const std::string& host, const std::string& detail);

}  // namespace common::net
