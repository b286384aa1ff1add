// Reader and card discovery: the card listing with card types and drivers, and the card event wait.

#include <QElapsedTimer>
#include <QFileInfo>

#include "vorn-commons.h"
#include "vorn-log.h"
#include "vorn-pcsc.h"
#include "vorn-smartcard.h"

namespace vorn::xvsigner::pcsc {

namespace {

// Lists the cards in the readers with what is needed to use them, and waits for an event on a
// reader. For the listing, walkReaders calls examineCard for a reader; the ATR found there picks
// library and card type, and the library decides whether a driver file must exist. The event wait
// does not use the walk: it opens its own context, watches the first reader by name and releases
// the context before it reports.
const char kSafeNetReader[] = "SafeNet eToken";
const char kSafeNetATR[] = "3BD518008131FE7D8073C82110F4";
using vorn::smartcard::kAkisLibrary;

// Two upper-case digits a byte, the form of the fixed ATR above: 3B D5 becomes "3BD5".
std::string upperHex(const QByteArray& bytes) { return bytes.toHex().toUpper().toStdString(); }

// Works for a turn without a connection too: the ATR then stays empty and the name is the one from
// the reader list, unless the fixed ATR below applies.
void examineCard(const ReaderTurn& turn, std::vector<SmartCard>* list) {
  SmartCard card;
  card.readerName = turn.name;
  std::string atr;
  VORN_LOG(INFO, PCSC) << "Performing SCardStatus";
  if (turn.connectResult == 0) {
    std::string statusName;
    QByteArray atrBytes;
    if (queryCardStatus(turn.card, &statusName, &atrBytes) == 0) {
      card.readerName = statusName;
      atr = upperHex(atrBytes);
    }
  }
  VORN_LOG(INFO, PCSC) << "Current Reader Name              : " << card.readerName;
  // Tests the name from the reader list, not the one the card status returned, and replaces
  // whatever ATR was read.
  if (turn.name.find(kSafeNetReader) != std::string::npos) {
    atr = kSafeNetATR;
    VORN_LOG(INFO, PCSC) << "Fixed Reader ATR Value: " << atr;
  } else {
    VORN_LOG(INFO, PCSC) << "Current Reader ATR Value: " << atr;
  }
  card.atr = atr;
  card.slotId = turn.position;
  VORN_LOG(INFO, PCSC) << card.readerName << " is connected at slot " << card.slotId;
  vorn::smartcard::findDriverForATR(card.atr, &card.library);
  vorn::smartcard::findCardTypeForATR(card.atr, &card.cardType);
  // These cards are listed without looking for a driver file, so their driverPath stays unset.
  if (card.library == kAkisLibrary) {
    list->push_back(card);
    return;
  }
  QString path;
  vorn::smartcard::findDriverPathOfLibrary(getOperatingSystem(), card.library.c_str(), &path);
  card.driverPath = path.toStdString();
  card.driverPathW = path.toStdWString();
  // Other cards are listed only if their driver exists on disk; a card without one is logged and
  // left out, which is not an error for the listing.
  if (path.isEmpty() || !QFileInfo::exists(path)) {
    VORN_LOG(ERROR, PCSC) << "The driver " << card.driverPath << " is not installed";
    return;
  }
  list->push_back(card);
}

}  // namespace

int listSmartCards(std::vector<SmartCard>* list) {
  ReaderWalk walk;
  walk.examineConnection = false;
  walk.work = [list](ReaderTurn& turn) { examineCard(turn, list); };
  walk.summary = [list] {
    VORN_LOG(INFO, PCSC) << "Number of Smart Cards: " << list->size();
    VORN_LOG(INFO, PCSC) << "Completed listing of smartcards defined on the system";
  };
  const WalkOutcome outcome = walkReaders(walk);
  // The error is passed on only if the walk never started. Other outcomes give 0, so an empty list
  // with result 0 is possible.
  return outcome.result == ERROR_CANNOT_INITIALIZE_SIGNER && !outcome.started ? ERROR_CANNOT_INITIALIZE_SIGNER : 0;
}

// Returns 1 for a change, 0 when the time runs out and ERROR_CANNOT_INITIALIZE_SIGNER without a
// context or a reader. A timeoutMs of 0 or less skips the wait and gives 0.
int checkCardEvent(int timeoutMs) {
  VORN_LOG(INFO, PCSC) << "Establishing SmartCard Context";
  Context context;
  if (context.establish() != 0) {
    VORN_LOG(ERROR, PCSC) << "Cannot establish SmartCard context";
    return ERROR_CANNOT_INITIALIZE_SIGNER;
  }
  std::vector<std::string> names;
  const std::int32_t rc = listReaderNames(context.handle(), &names);
  if (rc != 0 || names.empty()) {
    // An empty list with rc 0 has no error code of its own, so the text for no readers is logged
    // in its place.
    VORN_LOG(ERROR, PCSC) << errorText(rc != 0 ? rc : toResult(SCARD_E_NO_READERS_AVAILABLE));
    return ERROR_CANNOT_INITIALIZE_SIGNER;
  }
  SCARD_READERSTATE state{};
  // Points into names, which therefore must stay alive and unchanged until the loop is over.
  state.szReader = names.front().c_str();
  state.dwCurrentState = SCARD_STATE_UNAWARE;
  state.dwEventState = SCARD_STATE_UNKNOWN;
  QElapsedTimer clock;
  clock.start();
  bool changed = false;
  while (!changed && clock.elapsed() < timeoutMs) {
    SCardGetStatusChange(context.handle(), static_cast<DWORD>(timeoutMs), &state, 1);
    // pcsc-lite keeps an event counter in the upper 16 bits of the event state.
    const DWORD event = state.dwEventState & 0xFFFF;
    if (event == (SCARD_STATE_CHANGED | SCARD_STATE_EMPTY)) {
      VORN_LOG(INFO, PCSC) << "No Change: " << state.dwCurrentState;
    } else if (event == (SCARD_STATE_CHANGED | SCARD_STATE_UNKNOWN)) {
      VORN_LOG(INFO, PCSC) << "Current State: " << state.dwCurrentState;
      VORN_LOG(INFO, PCSC) << "Event State: " << state.dwEventState;
      changed = true;
    } else {
      VORN_LOG(INFO, PCSC) << "Undefined Status: " << state.dwEventState;
    }
  }
  context.release();
  if (changed) {
    VORN_LOG(INFO, PCSC) << "Card is removed or inserted";
    return 1;
  }
  VORN_LOG(INFO, PCSC) << "Completed monitoring with timeout";
  return 0;
}

}  // namespace vorn::xvsigner::pcsc
