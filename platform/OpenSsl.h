// Owners of OpenSSL objects: std::unique_ptr with the object's own free
// function, one named alias per type the programs, tools and tests hold.
//
// Portable: OpenSSL is a library of every OS the product builds for, so this
// header names no OS header and sits with the portable platform headers. The
// layers above (common, net, tests/support) include it from here, and the
// OS folders below need nothing above platform/ to use it.
#pragma once

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

namespace tarnwall::platform {

// Frees with `Free`, which OpenSSL documents as accepting null.
template <auto Free>
struct OpenSslDeleter {
  template <typename T>
  void operator()(T* p) const noexcept {
    Free(p);
  }
};

template <typename T, auto Free>
using OpenSslPtr = std::unique_ptr<T, OpenSslDeleter<Free>>;

using BioPtr = OpenSslPtr<BIO, BIO_free>;
// The head of a chain made with BIO_push: frees every BIO of the chain.
using BioChainPtr = OpenSslPtr<BIO, BIO_free_all>;
using CipherContextPtr = OpenSslPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using CmsPtr = OpenSslPtr<CMS_ContentInfo, CMS_ContentInfo_free>;
using DigestContextPtr = OpenSslPtr<EVP_MD_CTX, EVP_MD_CTX_free>;
using KeyPtr = OpenSslPtr<EVP_PKEY, EVP_PKEY_free>;
using SslContextPtr = OpenSslPtr<SSL_CTX, SSL_CTX_free>;
using SslPtr = OpenSslPtr<SSL, SSL_free>;
using StorePtr = OpenSslPtr<X509_STORE, X509_STORE_free>;
using X509ExtensionPtr = OpenSslPtr<X509_EXTENSION, X509_EXTENSION_free>;
using X509Ptr = OpenSslPtr<X509, X509_free>;

}  // namespace tarnwall::platform
