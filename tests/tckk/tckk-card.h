#pragma once
// An identity card for the emulator (tests/emulator/personality_tckk.py): its key and certificate,
// the card description file, and openssl's verdict on its RSA-PSS signatures.
#include <QByteArray>

#include <string>

#include "test-pki.h"

namespace vorn::test {

// The emulator's identity-card ATR (T=1).
constexpr const char* kTckkATR = "3B9F968131FE4580318065564F524E2054434B4B000064";

using TckkHolder = IssuedCertificate;

// A CA-issued authentication certificate for the holder, key and certificate written to dir.
TckkHolder makeTckkHolder(const TempDir& dir, const std::string& name, const std::string& identityNumber,
                          X509* ca, EVP_PKEY* caKey);

struct TckkCardSpec {
  std::string atr = kTckkATR;
  std::string pin = "1234";
  int tries = 3;
};
// Writes the card description; returns its path.
std::string writeTckkCard(const TempDir& dir, const std::string& name, const TckkHolder& holder,
                          const TckkCardSpec& spec = {});

// openssl pkeyutl -verify of an RSA-PSS signature (SHA-256, MGF1-SHA-256, salt 32) over the digest.
bool opensslVerifiesPss(const TempDir& dir, X509* certificate, const QByteArray& digest, const QByteArray& signature);

}  // namespace vorn::test
