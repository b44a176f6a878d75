#pragma once
// An HTTPS server on 127.0.0.1 with a throwaway self-signed certificate, trusted by the HTTP client
// through its default CA file while the server lives.
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "Support/Http.hpp"

namespace testsupport {

class LocalHttpsServer {
public:
    // Writes the certificate into `folder` (as "ca.pem") and starts serving.
    explicit LocalHttpsServer(const std::string& folder) {
        makeCertificate();
        caFile_ = folder + "/ca.pem";
        std::FILE* f = std::fopen(caFile_.c_str(), "w");
        if (!f) throw std::runtime_error("cannot write " + caFile_);
        PEM_write_X509(f, cert_);
        std::fclose(f);
        server_ = std::make_unique<httplib::SSLServer>(cert_, key_);
        if (!server_->is_valid()) throw std::runtime_error("TLS server did not start");
        support::http::setDefaultCaFile(caFile_);
    }

    ~LocalHttpsServer() {
        if (thread_.joinable()) {
            server_->stop();
            thread_.join();
        }
        support::http::setDefaultCaFile("");
        X509_free(cert_);
        EVP_PKEY_free(key_);
    }

    httplib::Server& routes() { return *server_; }

    // Call after the routes are set. The socket listens from here on, so requests queue until served.
    void start() {
        port_ = server_->bind_to_any_port("127.0.0.1");
        if (port_ <= 0) throw std::runtime_error("cannot bind 127.0.0.1");
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        // Stopping a server whose loop has not begun can leave the loop waiting forever: return only
        // once it serves.
        for (int i = 0; i < 5000 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }

private:
    void addExtension(int nid, const char* value) {
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, cert_, cert_, nullptr, nullptr, 0);
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        if (!ext) throw std::runtime_error("certificate extension");
        X509_add_ext(cert_, ext, -1);
        X509_EXTENSION_free(ext);
    }

    void makeCertificate() {
        key_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
        if (!key_) throw std::runtime_error("key generation failed");
        cert_ = X509_new();
        X509_set_version(cert_, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert_), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert_), -60);
        X509_gmtime_adj(X509_getm_notAfter(cert_), 3600);
        X509_set_pubkey(cert_, key_);
        X509_NAME* name = X509_get_subject_name(cert_);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                                   -1, 0);
        X509_set_issuer_name(cert_, name);
        addExtension(NID_basic_constraints, "critical,CA:TRUE");
        addExtension(NID_subject_key_identifier, "hash");
        addExtension(NID_subject_alt_name, "IP:127.0.0.1");
        if (X509_sign(cert_, key_, EVP_sha256()) <= 0) throw std::runtime_error("signing failed");
    }

    EVP_PKEY* key_ = nullptr;
    X509* cert_ = nullptr;
    std::string caFile_;
    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    int port_ = -1;
};

}  // namespace testsupport
