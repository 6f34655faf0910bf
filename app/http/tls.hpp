#pragma once
// TLS for the HTTP host, with OpenSSL: a server context made from a certificate chain and a
// private key in PEM files, and the few helpers the host and the probe share. gRPC takes the
// same two files as PEM texts (read_pem).

#include <filesystem>
#include <memory>
#include <string>

#include "core/base/result.hpp"

using SSL_CTX = struct ssl_ctx_st;

namespace korvel::tls {

struct Files {
    std::filesystem::path certificate;  // the chain, the server's own certificate first
    std::filesystem::path private_key;
};

// An OpenSSL context for the server side: TLS 1.2 and later, the chain and key of `files`.
class ServerContext {
public:
    // The context, or why it could not be made (a file missing, not PEM, a key that does not
    // belong to the certificate).
    static Result<std::shared_ptr<ServerContext>, std::string> load(const Files& files);
    ~ServerContext();
    ServerContext(const ServerContext&) = delete;
    ServerContext& operator=(const ServerContext&) = delete;

    SSL_CTX* get() const { return ctx_; }

private:
    explicit ServerContext(SSL_CTX* ctx) : ctx_(ctx) {}
    SSL_CTX* ctx_;
};

// The whole file into `text` (a PEM file for gRPC), or the system's reason.
Result<void, std::string> read_pem(const std::filesystem::path& path, std::string& text);

// OpenSSL's queued errors as one text (and the queue cleared); `fallback` when there are none.
std::string openssl_errors(const std::string& fallback);

}  // namespace korvel::tls
