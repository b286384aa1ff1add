#pragma once
// An AKIS card for the emulator: test keys and certificates, and the card description file.
#include <QByteArray>

#include <string>
#include <vector>

#include "test-pki.h"

namespace vorn::test {

constexpr const char* kAkisATR = "3B9F968131FE45806755454B41451212318073B3A180EA";

struct AkisObject : IssuedCertificate {
  std::string serial;  // decimal
  std::string commonName;
  int keyReference = 1;
  std::string id;  // PKCS#15 iD, hex; empty: no directory entries
};

struct AkisCardSpec {
  std::string atr = kAkisATR;
  std::string app = "3D00";
  bool identityApplication = false;  // DF 3D10 too: the card answers the identity-card probe
  std::string pin = "1234";
  int tries = 3;
  std::string mse = "both";
  int pkcs15Padding = 0;
  std::vector<const AkisObject*> objects;  // EF 2F10, 2F11, ... in order
  std::vector<std::pair<std::string, std::string>> files;  // more EFs: identifier, hex content
};

// A CA-issued certificate with its key, written to files in dir.
AkisObject makeAkisObject(const TempDir& dir, const std::string& serial, const std::string& commonName,
                          int keyReference, const std::string& id, X509* ca, EVP_PKEY* caKey, int bits = 2048);
// Writes the card description; returns its path.
std::string writeAkisCard(const TempDir& dir, const std::string& name, const AkisCardSpec& spec);

// The DER DigestInfo of a SHA-256 digest.
QByteArray sha256DigestInfo(const QByteArray& digest);
// openssl pkeyutl -verify of a PKCS#1 v1.5 signature over the digest with the certificate's key.
bool opensslVerifies(const TempDir& dir, X509* certificate, const QByteArray& digest, const QByteArray& signature);

}  // namespace vorn::test
