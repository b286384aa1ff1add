#pragma once
// OpenSSL for the whole process: one initialisation, and owning pointers that release every object
// with its own free function.
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace vorn::openssl {

// Loads the algorithm, cipher and digest tables once per process, without OpenSSL's configuration
// file; safe to call from any thread, any number of times.
void initialize();

// Calls Free on the object; a unique_ptr never calls it with null.
template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* object) const {
    Free(object);
  }
};

// OPENSSL_free is a macro: this is the function behind the memory OpenSSL hands out.
inline void freeMemory(void* memory) { OPENSSL_free(memory); }

using Asn1IntegerPtr = std::unique_ptr<ASN1_INTEGER, Deleter<ASN1_INTEGER_free>>;
using Asn1OctetStringPtr = std::unique_ptr<ASN1_OCTET_STRING, Deleter<ASN1_OCTET_STRING_free>>;
using Asn1TimePtr = std::unique_ptr<ASN1_TIME, Deleter<ASN1_TIME_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using CrlDistPointsPtr = std::unique_ptr<CRL_DIST_POINTS, Deleter<CRL_DIST_POINTS_free>>;
using EcGroupPtr = std::unique_ptr<EC_GROUP, Deleter<EC_GROUP_free>>;
using EvpMdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using EvpPkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using X509ExtensionPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;
using X509NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using X509SigPtr = std::unique_ptr<X509_SIG, Deleter<X509_SIG_free>>;
// Memory from OpenSSL (BN_bn2dec, i2d_*, ASN1_STRING_to_UTF8, ...).
template <typename T>
using MemoryPtr = std::unique_ptr<T, Deleter<freeMemory>>;

// A certificate with several owners: X509_free when the last one goes.
inline std::shared_ptr<X509> shared(X509Ptr certificate) {
  return std::shared_ptr<X509>(std::move(certificate));
}

}  // namespace vorn::openssl
