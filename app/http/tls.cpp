/*
 * Wraps OpenSSL for the server side. load builds an SSL_CTX limited to TLS 1.2 and later, then
 * loads the PEM chain and key into it. Each failure becomes a text taken from OpenSSL's error
 * queue through openssl_errors. read_pem reads a whole file as text for gRPC.
 */
#include "app/http/tls.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace korvel::tls {

std::string openssl_errors(const std::string& fallback) {
    std::string text;
    // ERR_get_error pops one queued error per call, so the loop drains the queue and leaves it
    // empty.
    for (unsigned long e = ERR_get_error(); e != 0; e = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(e, buffer, sizeof buffer);
        if (!text.empty()) text += "; ";
        text += buffer;
    }
    return text.empty() ? fallback : text;
}

Result<std::shared_ptr<ServerContext>, std::string> ServerContext::load(const Files& files) {
    // Cleared first so that errors left on this thread by earlier calls are not reported as this
    // load's reason.
    ERR_clear_error();
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr) return openssl_errors("cannot create a TLS context");
    // Owned from here on, so every early return below frees the SSL_CTX through the destructor.
    std::shared_ptr<ServerContext> context(new ServerContext(ctx));
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    // Partial writes let SSL_write report fewer bytes than were asked. A moving write buffer lets
    // a retried write pass a different pointer to the same bytes.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (SSL_CTX_use_certificate_chain_file(ctx, files.certificate.c_str()) != 1)
        return "certificate " + files.certificate.string() + ": " + openssl_errors("cannot be read");
    if (SSL_CTX_use_PrivateKey_file(ctx, files.private_key.c_str(), SSL_FILETYPE_PEM) != 1)
        return "private key " + files.private_key.string() + ": " + openssl_errors("cannot be read");
    // Compares the loaded key with the certificate's public key. On a mismatch the reason names
    // both files rather than reading OpenSSL's queue.
    if (SSL_CTX_check_private_key(ctx) != 1)
        return "private key " + files.private_key.string() + " does not belong to certificate " +
               files.certificate.string();
    return context;
}

ServerContext::~ServerContext() { SSL_CTX_free(ctx_); }

Result<void, std::string> read_pem(const std::filesystem::path& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return path.string() + ": " + std::strerror(errno);
    std::ostringstream bytes;
    // rdbuf copies every byte in binary mode. An empty file gives an empty text and success.
    bytes << in.rdbuf();
    text = bytes.str();
    return {};
}

}  // namespace korvel::tls
