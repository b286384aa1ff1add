// AKIS card operations over PC/SC: certificate listing with the process-wide cache, certificate
// lookup by serial number, and signing a DigestInfo with the card's key for a certificate.

#include <QMap>

#include <stdexcept>

#include "vorn-apdu.h"
#include "vorn-log.h"
#include "vorn-pcsc.h"

namespace vorn::xvsigner::pcsc {

namespace apdu = vorn::vornsigner::apdu;
namespace akis = vorn::vornsigner::apdu::akis;

namespace {

// Serial number (decimal text) -> certificate; filled by every listing, never emptied.
QMap<std::string, vorn::x509::Certificate> akisCertificateCache;

constexpr int kCertificateFiles = 5;  // EF 2F10 to 2F14
// Converted once with toResult, so it can be compared directly with a turn's connectResult.
const std::int32_t kSharingViolation = toResult(SCARD_E_SHARING_VIOLATION);

// SELECT MF, the identity-card probe, SELECT MF again and the e-signature application (3D01 at
// once on an identity card). Returns the last selection's result.
int selectApplication(const ReaderTurn& turn, bool* isIdentityCard) {
  *isIdentityCard = apdu::isTCKK(turn.card, turn.io());
  // The probe leaves the selection inside the identity application when it succeeds, so the path
  // to the signature application starts again from the master file.
  int rc = apdu::apdu_SelectMF(turn.card, turn.io());
  if (rc == 0) rc = akis::apdu_SelectDF_AKIS_ESignatureApp(turn.card, turn.io(), *isIdentityCard);
  return rc;
}

// A file that is absent, unreadable or not a certificate is skipped and the loop goes on, so out
// gets the certificates that could be read, in file order, and no error is returned.
void readCertificateFiles(const ReaderTurn& turn, std::vector<vorn::x509::Certificate>* out) {
  for (int i = 0; i < kCertificateFiles; ++i) {
    // The index is added to the low byte: index 3 selects 2F 13.
    unsigned char fileId[2] = {0x2F, static_cast<unsigned char>(0x10 + i)};
    int size = 0;
    if (akis::apdu_SelectEF_AKIS_Certificate(turn.card, turn.io(), fileId, &size) != 0) {
      VORN_LOG(INFO, PCSC) << "Skipping address at index " << i;
      continue;
    }
    VORN_LOG(INFO, PCSC) << "Certificate is found at index " << i;
    QByteArray octets;
    const int rc = apdu::apdu_ReadBinary_Certificate(turn.card, turn.io(), size, &octets);
    VORN_LOG(INFO, PCSC) << "Retrieved AKIS certificates with result: " << rc;
    vorn::x509::Certificate certificate;
    // The read can return 0 with no bytes when the card refuses it, so the emptiness test is
    // needed beside rc.
    if (rc != 0 || octets.isEmpty() || vorn::x509::buildCertificateFromData(octets, &certificate) != 0) {
      VORN_LOG(ERROR, PCSC) << "Cannot retrieve certificate information from smartcard";
      continue;
    }
    akisCertificateCache.insert(certificate.serialNumber, certificate);  // replaces (and frees) an equal serial's
    out->push_back(certificate);
  }
}

}  // namespace

// Counts distinct serial numbers, not listings: a certificate read twice is held once.
int akisCertificateCacheSize() { return akisCertificateCache.size(); }

// Certificates are appended to out, which is not cleared first. A failed selection or an
// unreadable file does not show in the result, so a caller that needs certificates also checks
// whether out grew.
int listAKISCertificates(const int& slot, std::vector<vorn::x509::Certificate>* out) {
  const int chosen = slot;
  std::int32_t releaseFailure = 0;
  ReaderWalk walk;
  walk.chooses = [chosen](int position) { return position == chosen; };
  walk.onConnectionFailed = [](const ReaderTurn& turn) {
    if (turn.connectResult != kSharingViolation) return false;
    VORN_LOG(ERROR, PCSC) << "Sharing violation occurred" << turn.name;
    return true;
  };
  walk.work = [out](ReaderTurn& turn) {
    bool isIdentityCard = false;
    const int selected = selectApplication(turn, &isIdentityCard);
    VORN_LOG(INFO, PCSC) << "Iterating over the list of certificates";
    if (selected == 0) readCertificateFiles(turn, out);
  };
  walk.onDisconnectFailed = [&releaseFailure](const ReaderTurn& turn, std::int32_t rc) {
    VORN_LOG(ERROR, PCSC) << "Cannot disconnect from smart card " << turn.name << " due to error code " << rc;
    releaseFailure = rc;
  };
  const WalkOutcome outcome = walkReaders(walk);
  // When the walk reports caught, the result is the recorded disconnect failure, or 0 if there was
  // none; otherwise the walk's own result stands.
  return outcome.caught ? releaseFailure : outcome.result;
}

// A serial already in the cache is answered without touching the reader, so slot has no say then
// and the card may be gone. On a miss the card is listed, which also fills the cache for later
// calls. Failure comes as two kinds of exception, std::out_of_range for a listing without
// certificates and an int for a serial that is not among them, so callers have to handle both.
vorn::x509::Certificate retrieveAKISCertificateWithSerialNumber(const int& slot, const std::string& serial) {
  const auto cached = akisCertificateCache.constFind(serial);
  if (cached != akisCertificateCache.constEnd()) return cached.value();
  std::vector<vorn::x509::Certificate> listed;
  // The result code is not used: an empty list is what counts as failure here.
  listAKISCertificates(slot, &listed);
  if (listed.empty()) throw std::out_of_range("no AKIS certificate at slot " + std::to_string(slot));
  for (const auto& certificate : listed) {
    if (certificate.serialNumber == serial) return certificate;
  }
  // Never the card's first certificate in its place: that would sign with a key not asked for.
  VORN_LOG(ERROR, PCSC) << "No certificate with serial number " << serial << " on the card at slot " << slot;
  // The cast fixes the thrown type as int, which a handler must name exactly to catch it.
  throw static_cast<int>(ERROR_CERTIFICATE_NOT_FOUND_ON_TOKEN);
}

// step carries the first failure through the turn: each card command runs while it is still 0, so
// a refused PIN stops the signature command from being sent. The signature is appended to out, and
// growth beyond sizeBefore is the proof that one was made.
int signWithAKISCertificate(int slot, const std::string& pin, const std::string& serial, const QByteArray& data,
                            QByteArray* out) {
  int step = 0;
  bool visited = false;
  const int sizeBefore = out->size();
  ReaderWalk walk;
  walk.guardText = "Cannot perform AKIS raw sign";
  walk.chooses = [slot, &visited](int position) {
    if (position != slot) return false;
    // Remembers that the slot exists. With two readers and a slot that matches neither position
    // this stays false, which later tells a missing reader from a walk that did its work.
    visited = true;
    return true;
  };
  recordTurnFailures(&walk, &step);
  walk.work = [&](ReaderTurn& turn) {
    bool isIdentityCard = false;
    step = selectApplication(turn, &isIdentityCard);
    if (step == 0) step = akis::apdu_VerifyPIN(turn.card, turn.io(), pin, isIdentityCard);
    // -1 stands for no key found. An identity card uses the fixed reference 1; for other cards the
    // serial number leads to a certificate id and that id to the key reference.
    int keyReference = -1;
    if (isIdentityCard) {
      keyReference = 1;
    } else {
      VORN_LOG(INFO, PCSC) << "Retrieving private key index";
      QString certificateId;
      if (step == 0) {
        step = akis::apdu_RetrievePKCS15FromCerts(turn.card, turn.io(), serial, &certificateId);
        VORN_LOG(INFO, PCSC) << "---> Certificate and Private Key Data: " << certificateId.toStdString();
      }
      if (step == 0) {
        step = akis::apdu_RetrievePKCS15PrivateKeyIndex(turn.card, turn.io(), certificateId, &keyReference);
        VORN_LOG(INFO, PCSC) << "---> ++++ Private Key ID: " << keyReference;
      }
    }
    VORN_LOG(INFO, PCSC) << "Found Private Key ID " << keyReference;
    // The lookups can end with 0 and still leave -1 behind, which must not reach the key setting
    // as a reference.
    if (step == 0 && keyReference < 0) {  // no key for this serial on the card: nothing to set
      VORN_LOG(ERROR, PCSC) << "No private key for the certificate with serial number " << serial;
      step = ERROR_NO_PRIVATE_KEY_FOUND_CORRESPONDING_TO_PUBLIC_KEY;
    }
    if (step == 0) step = akis::apdu_MSE_RSA_PKCS_1_5(turn.card, turn.io(), keyReference, isIdentityCard);
    if (step == 0) step = akis::apdu_PSO_ESignature(turn.card, turn.io(), data, out);
    // Success without added bytes is turned into an error, so 0 is not returned for a missing
    // signature.
    if (step == 0 && out->size() == sizeBefore) step = ERROR_CARD_RETURNED_NO_SIGNATURE;
    if (step != 0) {
      VORN_LOG(ERROR, PCSC) << "Cannot complete APDU signing due to PCSC error code " << step;
    } else {
      VORN_LOG(INFO, PCSC) << "Completed APDU signing successfully";
      VORN_LOG(INFO, PCSC) << "The signature size: " << (out->size() - sizeBefore);
    }
  };
  const WalkOutcome outcome = walkReaders(walk);
  // The order matters: a failure of the card steps outranks the walk's outcome. If the walk was
  // caught, a signature already in out still counts as success. The missing reader is reported
  // last, when the walk started and no position matched.
  if (step != 0) return step;
  if (outcome.caught) return out->size() == sizeBefore ? ERROR_CANNOT_INITIALIZE_SIGNER : 0;
  if (outcome.started && !visited) {
    VORN_LOG(ERROR, PCSC) << "No reader at slot " << slot;
    return toResult(SCARD_E_UNKNOWN_READER);
  }
  return outcome.result;
}

// Reads for slot 1 and chooses no reader for another slot. Selection and read failures stay inside
// the turn and are not in the result, so the caller checks whether out received bytes.
int retrieveAKISCertificate(int slot, QByteArray* out) {
  ReaderWalk walk;
  walk.chooses = [slot](int) { return slot == 1; };
  walk.work = [out](ReaderTurn& turn) {
    bool isIdentityCard = false;
    if (selectApplication(turn, &isIdentityCard) != 0) return;
    unsigned char fileId[2] = {0x2F, 0x10};
    int size = 0;
    int rc = akis::apdu_SelectEF_AKIS_Certificate(turn.card, turn.io(), fileId, &size);
    // Only a missing first file leads to the second, 2F 11; another error is kept in rc and
    // nothing is read.
    if (rc == apdu::SW_FILE_NOT_FOUND) {
      VORN_LOG(INFO, PCSC) << "Skipping to the next address";
      fileId[1] = 0x11;
      rc = akis::apdu_SelectEF_AKIS_Certificate(turn.card, turn.io(), fileId, &size);
    }
    if (rc == 0) apdu::apdu_ReadBinary_Certificate(turn.card, turn.io(), size, out);
  };
  return walkReaders(walk).result;
}

}  // namespace vorn::xvsigner::pcsc
