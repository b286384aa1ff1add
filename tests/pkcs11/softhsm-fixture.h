#pragma once
// SoftHSM2 as the vendor driver: a private token folder (SOFTHSM2_CONF), tokens with a PIN, RSA
// key pairs and certificates written with pkcs11-tool, and the stand-in module for the faults
// SoftHSM2 cannot make.
#include <QByteArray>
#include <QString>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "test-log.h"
#include "test-pki.h"

namespace vorn::test {

extern const char* const kSoftHsmLibrary;
extern const char* const kUserPin;

// One certificate written to a token (with its key unless withKey is false).
struct TokenObject {
  std::string label;
  std::string idHex;  // CKA_ID as hex digits
  CertSpec spec;
  bool withKey = true;
};

struct TokenCertificate {
  CertPtr certificate;
  KeyPtr key;  // the key the certificate holds; also on the token when written with it
};

// Tokens made once per test program; slot ids are those SoftHSM2 assigned.
class SoftHsm {
 public:
  static SoftHsm& instance();
  int addToken(const std::string& label, const std::vector<TokenObject>& objects);
  // A private key on the token whose label and ID belong to no certificate.
  void addLoneKey(int slot, const std::string& label, const std::string& idHex, KeyPtr key);
  const TokenCertificate& object(const std::string& label) const { return objects_.at(label); }
  int uninitializedSlot() const;
  const TempDir& dir() const { return dir_; }

 private:
  SoftHsm();
  TempDir dir_;
  std::map<std::string, TokenCertificate> objects_;
};

// The stand-in module: path, its fault file and its journal.
struct StandIn {
  static QString path();
  static void setFault(const std::string& fault);  // "" clears it
  static void clearJournal();
  static std::string journal();
  // True while the stand-in is mapped in this process.
  static bool isLoaded();
};

// Runs f, which must throw; returns what it threw as text ("int 27", "unsigned long 224", ...).
template <typename F>
std::string thrown(F f) {
  try {
    f();
  } catch (int code) {
    return "int " + std::to_string(code);
  } catch (unsigned long code) {
    return "unsigned long " + std::to_string(code);
  } catch (const std::exception& e) {
    return std::string("exception ") + e.what();
  }
  return "nothing";
}

// What an operation left in the stand-in, from its journal: every session closed, every
// initialisation finalized, the module out of the process.
void expectNothingLeft(const std::string& journal);

// openssl pkeyutl verifies a PKCS#1 v1.5 signature of a SHA-256 digest with the key.
bool opensslVerifies(EVP_PKEY* key, const QByteArray& digest, const QByteArray& signature);
// The DigestInfo recovered from a PKCS#1 v1.5 signature with openssl pkeyutl -verifyrecover.
QByteArray opensslRecover(EVP_PKEY* key, const QByteArray& signature);

// A copy (not a link) of the SoftHSM2 library (or of source) at a driver path outside the test
// tree, removed again when the object goes; refused (ok() false) when a file is already there.
class InstalledDriverCopy {
 public:
  explicit InstalledDriverCopy(const std::string& path, const std::string& source = kSoftHsmLibrary);
  ~InstalledDriverCopy();
  InstalledDriverCopy(const InstalledDriverCopy&) = delete;
  InstalledDriverCopy& operator=(const InstalledDriverCopy&) = delete;
  bool ok() const { return ok_; }

 private:
  std::string path_;
  bool ok_ = false;
};

}  // namespace vorn::test
