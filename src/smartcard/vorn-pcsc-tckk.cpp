// Identity cards (TCKK) over PC/SC: the identity-card reader listing with PIN pad detection, the
// certificate read and the RSA-PSS signature.
#include "vorn-log.h"
#include "vorn-pcsc-tckk.h"

namespace vorn::xvsigner::pcsc {

namespace apdu = vorn::vornsigner::apdu;
namespace tckk = vorn::vornsigner::apdu::tckk;

namespace {

constexpr std::size_t kFeatureProbeBufferSize = 264;
const std::int32_t kNoSmartCard = toResult(SCARD_E_NO_SMARTCARD);

// The code of a PIN entry that did not end in 9000: a wrong PIN while the card still counts
// tries, a blocked PIN, else no signature (entry cancelled or timed out, any other refusal).
int refusedPinCode(int status) {
  const int triesLeft = apdu::verifyTriesLeft(status);
  if (triesLeft > 0) return ERROR_INVALID_PIN;
  if (triesLeft == 0 || status == apdu::SW_AUTHENTICATION_BLOCKED || status == apdu::SW_REFERENCE_DATA_NOT_USABLE)
    return ERROR_PIN_LOCKED;
  return ERROR_CARD_RETURNED_NO_SIGNATURE;
}

void examineReader(const ReaderTurn& turn, std::vector<SmartCard>* list) {
  SmartCard record;
  record.readerName = turn.name;
  record.isCardInserted = true;
  VORN_LOG(INFO, PCSC) << "Performing SCardStatus";
  const std::uint32_t verifyCode = tckk::queryVerifyPinDirect(turn.card, kFeatureProbeBufferSize);
  if (verifyCode != 0) {
    VORN_LOG(INFO, PCSC) << "The reader supports PIN verification: " << verifyCode;
    record.providesPINReader = true;
  } else {
    VORN_LOG(INFO, PCSC) << "The reader does not provide PIN reader";
  }
  std::string statusName;
  QByteArray atr;
  if (queryCardStatus(turn.card, &statusName, &atr) == 0) {
    record.readerName = statusName;
    record.atr = atr.toHex().toUpper().toStdString();
  }
  VORN_LOG(INFO, PCSC) << "Current Reader Name              : " << record.readerName;
  VORN_LOG(INFO, PCSC) << "Current Reader ATR Value: " << record.atr;
  record.slotId = 1;
  if (apdu::probeIdentityCard(turn.card, turn.io()) == 0) list->push_back(record);
}

}  // namespace

int listTCKKReaders(std::vector<SmartCard>* list) {
  ReaderWalk walk;
  walk.onConnectionFailed = [list](const ReaderTurn& turn) {
    if (turn.connectResult != kNoSmartCard) return false;
    VORN_LOG(ERROR, PCSC) << "The operation requires a Smart Card, but no Smart Card is currently in  device "
                         << turn.name;
    SmartCard empty;
    empty.readerName = turn.name;
    list->push_back(empty);
    return true;
  };
  walk.work = [list](ReaderTurn& turn) { examineReader(turn, list); };
  walk.summary = [list] {
    VORN_LOG(INFO, PCSC) << "Number of Smart Cards: " << list->size();
    VORN_LOG(INFO, PCSC) << "Completed listing of smartcards defined on the system";
  };
  return walkReaders(walk).result;
}

int retrieveTCKKCertificate(int slot, QByteArray* out) {
  bool read = false;
  ReaderWalk walk;
  walk.chooses = [slot](int) { return slot == 1; };
  walk.finished = [&read] { return read; };
  walk.work = [out, &read](ReaderTurn& turn) {
    int rc = apdu::apdu_SelectMF(turn.card, turn.io());
    if (rc != 0) {
      VORN_LOG(ERROR, PCSC) << "Cannot perform SelectMF due to " << rc;
      return;
    }
    VORN_LOG(INFO, PCSC) << "Performed SelectMF successfully";
    // Only an identity card's certificate: another card with the same file layout is not read.
    if (apdu::tckk::apdu_CheckIfTCKK(turn.card, turn.io()) != 0) return;
    if (apdu::apdu_SelectMF(turn.card, turn.io()) != 0) return;
    if (tckk::apdu_SelectDF_KDU(turn.card, turn.io()) != 0) return;
    int size = 0;
    tckk::apdu_SelectEF_TCKK_Certificate(turn.card, turn.io(), &size);
    if (size <= 0) return;
    QByteArray octets;
    rc = apdu::apdu_ReadBinary_Certificate(turn.card, turn.io(), size, &octets);
    if (rc != 0 || octets.isEmpty()) {  // a read cut short is no certificate
      VORN_LOG(ERROR, PCSC) << "Cannot read the certificate of the identity card in " << turn.name << " due to "
                           << rc;
      return;
    }
    out->append(octets.left(size));
    read = true;
  };
  return walkReaders(walk).result;
}

int signWithTCKKCertificate(int slotId, const std::string& pin, const QByteArray& data, QByteArray* out) {
  if (slotId != 1) {
    VORN_LOG(ERROR, PCSC) << "Identity cards are served at slot 1 only, not at slot " << slotId;
    return ERROR_INVALID_SLOT_ID;
  }
  if (data.isEmpty() || data.size() > 255) {
    VORN_LOG(ERROR, PCSC) << "The data to sign cannot fit one command: " << data.size() << " bytes";
    return ERROR_INVALID_DIGEST;
  }
  int code = 0;
  bool pinSent = false;
  const int sizeBefore = out->size();
  ReaderWalk walk;
  // The PIN goes to one identity card only: a wrong PIN is not tried on the cards behind it.
  walk.finished = [&pinSent] { return pinSent; };
  recordTurnFailures(&walk, &code);
  walk.work = [&](ReaderTurn& turn) {
    code = apdu::probeIdentityCard(turn.card, turn.io());
    if (code != 0) return;  // not an identity card: no PIN for it
    code = apdu::apdu_SelectMF(turn.card, turn.io());
    if (code != 0) return;
    VORN_LOG(INFO, PCSC) << "Performed SelectMF successfully";
    code = tckk::apdu_SelectDF_KDU(turn.card, turn.io());
    if (code != 0) return;
    VORN_LOG(INFO, PCSC) << "Performed SelectDF_KDU successfully";
    SmartCard reader;
    reader.readerName = turn.name;
    pinSent = true;
    int status = 0;
    code = tckk::apdu_VerifyPIN(reader, turn.card, turn.io(), pin, &status);
    if (code != 0) return;
    // A card may still hold an earlier verification: without a PIN accepted now it signs nothing.
    if (status != apdu::SW_SUCCESS) {
      VORN_LOG(ERROR, PCSC) << "The PIN was not accepted, status 0x" << std::hex << status << std::dec;
      code = refusedPinCode(status);
      return;
    }
    VORN_LOG(INFO, PCSC) << "Performed VerifyPIN successfully";
    code = tckk::apdu_MSE_RSA_PSS(turn.card, turn.io());
    if (code != 0) return;
    VORN_LOG(INFO, PCSC) << "Performed MSE_RSA_PSS successfully";
    code = tckk::apdu_PSO_TCKK(turn.card, turn.io(), data, out);
    if (code != 0) return;
    if (out->size() == sizeBefore) {
      VORN_LOG(ERROR, PCSC) << "Cannot perform PSO_TCKK due to " << code;
      code = ERROR_CARD_RETURNED_NO_SIGNATURE;
      return;
    }
    VORN_LOG(INFO, PCSC) << "Performed PSO_TCKK successfully";
    VORN_LOG(INFO, PCSC) << "The signature size: " << (out->size() - sizeBefore);
  };
  const WalkOutcome outcome = walkReaders(walk);
  if (code != 0) return code;
  const bool signed_ = out->size() > sizeBefore;
  if (outcome.caught) return signed_ ? 0 : ERROR_CANNOT_INITIALIZE_SIGNER;
  if (outcome.started && !signed_ && outcome.result == 0) {
    VORN_LOG(ERROR, PCSC) << "No identity card produced a signature";
    return kNoSmartCard;
  }
  return outcome.result;
}

}  // namespace vorn::xvsigner::pcsc
