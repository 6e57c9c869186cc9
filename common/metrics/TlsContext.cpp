/*
 * Loads a certificate chain and its key into one OpenSSL context, from which NewSession makes a
 * server session per socket. The constructor either completes or throws TlsError, so sessions come
 * only from a fully loaded context.
 */
#include "metrics/TlsContext.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace tarn {
namespace {

// OpenSSL's reason for the last failure, its error queue emptied.
std::string LastTlsError() {
  const unsigned long code = ::ERR_get_error();
  ::ERR_clear_error();
  // Code 0 means the queue was empty, so there is no text to look up.
  if (code == 0) return "unknown error";
  char text[256];
  ::ERR_error_string_n(code, text, sizeof text);
  return text;
}

}  // namespace

TlsContext::TlsContext(const std::string& cert_file, const std::string& key_file) {
  context_ = ::SSL_CTX_new(::TLS_server_method());
  if (context_ == nullptr) throw TlsError("TLS: " + LastTlsError());
  ::SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION);
  ::SSL_CTX_set_options(context_, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  ::SSL_CTX_set_mode(context_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // A constructor that throws gets no destructor call, so each failure from here on frees the
  // context itself.
  if (::SSL_CTX_use_certificate_chain_file(context_, cert_file.c_str()) != 1) {
    const std::string why = LastTlsError();
    ::SSL_CTX_free(context_);
    throw TlsError("CONSOLE_CERT " + cert_file + ": " + why);
  }
  if (::SSL_CTX_use_PrivateKey_file(context_, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    const std::string why = LastTlsError();
    ::SSL_CTX_free(context_);
    throw TlsError("CONSOLE_KEY " + key_file + ": " + why);
  }
  if (::SSL_CTX_check_private_key(context_) != 1) {
    ::SSL_CTX_free(context_);
    throw TlsError("CONSOLE_KEY " + key_file + ": not the key of CONSOLE_CERT " + cert_file);
  }
}

TlsContext::~TlsContext() { ::SSL_CTX_free(context_); }

SSL* TlsContext::NewSession(int fd) const {
  SSL* ssl = ::SSL_new(context_);
  if (ssl == nullptr) return nullptr;
  // The session does not own fd: SSL_free leaves it open.
  if (::SSL_set_fd(ssl, fd) != 1) {
    ::SSL_free(ssl);
    return nullptr;
  }
  ::SSL_set_accept_state(ssl);
  // No handshake has run yet; the session's first read or write starts it, as the server.
  return ssl;
}

}  // namespace tarn
