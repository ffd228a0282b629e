#include "VerdaquinCore/HTTPClient/UpstreamTLSContext.hpp"

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "VerdaquinCore/HTTPClient/UpstreamCertificateCheck.hpp"

namespace verdaquin {

namespace {

std::vector<X509*> loadRoots(const std::vector<std::string>& files) {
    std::vector<X509*> roots;
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        if (!in) throw std::runtime_error("cannot read CA file " + file);
        const std::string pem = text.str();
        BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        const std::size_t before = roots.size();
        while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) roots.push_back(cert);
        BIO_free(bio);
        ERR_clear_error();
        if (roots.size() == before) {
            for (X509* c : roots) X509_free(c);
            throw std::runtime_error("no certificate in CA file " + file);
        }
    }
    return roots;
}

boost::asio::ssl::context makeUpstreamTLSContext(const std::vector<std::string>& extraCAFiles) {
    boost::asio::ssl::context context(boost::asio::ssl::context::tls_client);
    SSL_CTX* ctx = context.native_handle();
    const char* fromEnvironment = std::getenv(X509_get_default_cert_file_env());
    const char* bundle = fromEnvironment && *fromEnvironment ? fromEnvironment : X509_get_default_cert_file();
    if (SSL_CTX_load_verify_locations(ctx, bundle, nullptr) != 1) ERR_clear_error();
    const auto roots = loadRoots(extraCAFiles);
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    for (X509* root : roots) {
        X509_STORE_add_cert(store, root);
        X509_free(root);
    }
    ERR_clear_error(); // a root already in the store is not an error worth keeping
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, &UpstreamCertificateCheck::verify);
    UpstreamCertificateCheck::harden(ctx);
    static const unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    SSL_CTX_set_alpn_protos(ctx, alpn, sizeof alpn);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    return context;
}

} // namespace

std::shared_ptr<boost::asio::ssl::context> sharedUpstreamTLSContext(const std::vector<std::string>& extraCAFiles) {
    static std::mutex lock;
    static std::map<std::vector<std::string>, std::weak_ptr<boost::asio::ssl::context>> made;
    std::lock_guard<std::mutex> hold(lock);
    std::erase_if(made, [](const auto& entry) { return entry.second.expired(); });
    if (auto existing = made[extraCAFiles].lock()) return existing;
    auto context = std::make_shared<boost::asio::ssl::context>(makeUpstreamTLSContext(extraCAFiles));
    made[extraCAFiles] = context;
    return context;
}

} // namespace verdaquin
