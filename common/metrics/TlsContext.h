// A server's TLS settings for a listener (the console's CONSOLE_CERT and
// CONSOLE_KEY): a certificate chain and its private key in PEM files,
// TLS 1.2 or later, no renegotiation, no compression. The listener makes one
// TLS session from it per connection.
//
// Thread safety: made and destroyed on one thread; NewSession may be called
// from any thread (OpenSSL's context is safe to share once set up).
#pragma once

#include <stdexcept>
#include <string>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace tarn {

// A certificate or key that cannot be used; what() names the file and why.
class TlsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TlsContext {
 public:
  // Reads the certificate chain from `cert_file` and the key from
  // `key_file` and checks that they belong together. Throws TlsError
  // ("CONSOLE_KEY /etc/tarn/console.key: no such file") when they cannot be
  // used.
  TlsContext(const std::string& cert_file, const std::string& key_file);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  // A new server session for the connected, non-blocking socket `fd`; the
  // caller frees it (SSL_free). Nothing when OpenSSL has no memory for it.
  SSL* NewSession(int fd) const;

 private:
  SSL_CTX* context_ = nullptr;
};

}  // namespace tarn
