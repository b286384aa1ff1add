// The PC/SC reader walk: one context per operation, the readers in list order, exclusive connections.
#include "vorn-pcsc.h"

#include <cstring>

#include "vorn-log.h"

namespace vorn::xvsigner::pcsc {

// Walks the smart card readers of the system and hands each chosen one to the caller's callbacks.
// walkReaders establishes a Context, lists the names and fills one ReaderTurn per reader;
// visitReader then connects, runs the work and disconnects before the next reader is tried.
// Context and CardConnection own their handles, so an early return or an exception thrown by a
// callback still releases them. PC/SC results pass through toResult, which keeps the low 32 bits
// as a signed value: 0x80100069 becomes -2146434967, whatever the width of LONG.
std::int32_t toResult(LONG rc) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(rc)); }

std::string errorText(std::int32_t rc) {
  // Going through uint32 undoes the sign that toResult gave the code. Where LONG has 64 bits,
  // -2146434967 turns back into 0x80100069 instead of a sign-extended value that matches no PC/SC
  // constant.
  const char* text = pcsc_stringify_error(static_cast<LONG>(static_cast<std::uint32_t>(rc)));
  return text ? text : "";
}

// ---- handles

Context::~Context() {
  if (established_) SCardReleaseContext(handle_);
}

std::int32_t Context::establish() {
  // A second call keeps the context already held; establishing again would overwrite handle_ and
  // lose the first one.
  if (established_) return 0;
  const std::int32_t rc = toResult(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &handle_));
  established_ = rc == 0;
  return rc;
}

std::int32_t Context::release() {
  if (!established_) return 0;
  // Cleared before the call, so the destructor does not release the same handle again even when
  // this release fails.
  established_ = false;
  return toResult(SCardReleaseContext(handle_));
}

CardConnection::~CardConnection() {
  if (connected_) SCardDisconnect(handle_, SCARD_LEAVE_CARD);
}

std::int32_t CardConnection::connect(SCARDCONTEXT context, const std::string& reader) {
  // An open connection is closed first, because SCardConnect overwrites handle_.
  if (connected_) disconnect();
  protocol_ = 0;
  const std::int32_t rc = toResult(SCardConnect(context, reader.c_str(), SCARD_SHARE_EXCLUSIVE,
                                                SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &handle_, &protocol_));
  connected_ = rc == 0;
  return rc;
}

std::int32_t CardConnection::disconnect() {
  if (!connected_) return 0;
  connected_ = false;
  return toResult(SCardDisconnect(handle_, SCARD_LEAVE_CARD));
}

// Asks for the length first and the names second. The names arrive as one block, each closed by a
// NUL and the whole by one more: "A\0B\0\0" has length 5 and yields "A" and "B". Names are
// appended, so what the vector already holds stays.
std::int32_t listReaderNames(SCARDCONTEXT context, std::vector<std::string>* names) {
  DWORD length = 0;
  std::int32_t rc = toResult(SCardListReaders(context, nullptr, nullptr, &length));
  if (rc != 0) return rc;
  std::vector<char> buffer(length + 1, '\0');  // one spare NUL: a list that lacks its closing NUL stays bounded
  rc = toResult(SCardListReaders(context, nullptr, buffer.data(), &length));
  if (rc != 0) return rc;
  const std::size_t end = std::min<std::size_t>(length, buffer.size() - 1);
  std::size_t offset = 0;
  while (end > 0 && offset < end - 1) {
    const std::size_t size = strnlen(buffer.data() + offset, end - offset);
    if (size == 0) break;  // the closing NUL
    names->emplace_back(buffer.data() + offset, size);
    offset += size + 1;
  }
  return 0;
}

bool protocolControlInformation(DWORD protocol, SCARD_IO_REQUEST* pci) {
  if (protocol != SCARD_PROTOCOL_T0 && protocol != SCARD_PROTOCOL_T1) return false;
  pci->dwProtocol = protocol;
  pci->cbPciLength = sizeof(SCARD_IO_REQUEST);
  return true;
}

// ---- the walk

namespace {

const std::int32_t kRemovedCard = toResult(SCARD_W_REMOVED_CARD);

// Works in two modes. Without examineConnection the work runs even after a failed connect and has
// to look at connectResult itself. With it, the work runs only on a connected card whose protocol
// is T0 or T1, and the other outcomes go to their own callbacks.
void visitReader(const Context& context, ReaderTurn* turn, const ReaderWalk& walk) {
  const std::string& name = turn->name;
  VORN_LOG(INFO, PCSC) << "Connecting to the smart card:" << name;
  CardConnection card;
  turn->connectResult = card.connect(context.handle(), name);
  turn->card = card.handle();
  if (!walk.examineConnection) {
    if (walk.work) walk.work(*turn);
  } else {
    if (turn->connectResult != 0) {
      // A callback that returns true has dealt with the failure, and no line is logged here.
      if (walk.onConnectionFailed && walk.onConnectionFailed(*turn)) return;
      if (turn->connectResult == kRemovedCard || turn->connectResult == 2) {
        VORN_LOG(INFO, PCSC) << "Skipping smartcard " << name;
      } else {
        VORN_LOG(ERROR, PCSC) << "Cannot connect to smartcard " << name << " with code " << turn->connectResult;
      }
      return;
    }
    VORN_LOG(INFO, PCSC) << "Connected successfully to the smart card " << name;
    const DWORD protocol = card.activeProtocol();
    if (protocolControlInformation(protocol, &turn->pci)) {
      VORN_LOG(INFO, PCSC) << "Active protocol " << (protocol == SCARD_PROTOCOL_T0 ? "T0" : "T1")
                          << " of smart card " << name;
      if (walk.work) walk.work(*turn);
    } else {
      VORN_LOG(ERROR, PCSC) << "Active protocol unnegotiated or unknown " << name;
      if (walk.onUnknownProtocol) walk.onUnknownProtocol(*turn);
    }
  }
  // Reached without a connection when the work ran unexamined after a failed connect. The explicit
  // disconnect below exists beside the destructor because only it can report a failure.
  if (!card.connected()) return;
  const std::int32_t rc = card.disconnect();
  if (rc == 0) {
    VORN_LOG(INFO, PCSC) << "Successfully disconnected from smart card " << name;
  } else if (walk.onDisconnectFailed) {
    walk.onDisconnectFailed(*turn, rc);
  }
}

}  // namespace

WalkOutcome walkReaders(const ReaderWalk& walk) {
  WalkOutcome outcome;
  VORN_LOG(INFO, PCSC) << "Listing smartcards defined on the system";
  try {
    Context context;
    VORN_LOG(INFO, PCSC) << "Performing SCardEstablishContext";
    std::int32_t rc = context.establish();
    if (rc != 0) {
      VORN_LOG(ERROR, PCSC) << errorText(rc);
      outcome.result = ERROR_CANNOT_INITIALIZE_SIGNER;
      return outcome;
    }
    VORN_LOG(INFO, PCSC) << "Performing SCardListReaders";
    std::vector<std::string> names;
    rc = listReaderNames(context.handle(), &names);
    if (rc != 0) {
      VORN_LOG(ERROR, PCSC) << errorText(rc);
      context.release();
      outcome.result = ERROR_CANNOT_INITIALIZE_SIGNER;
      return outcome;
    }
    // Set only once the names are listed, which separates a walk that never began from one whose
    // readers or callbacks failed.
    outcome.started = true;
    int position = 0;
    for (const std::string& name : names) {
      ReaderTurn turn;
      turn.name = name;
      // Counts from 1 and includes readers that are then skipped: if chooses accepts only 2 among
      // three readers, the second is visited as position 2.
      turn.position = ++position;
      if (walk.chooses && !walk.chooses(turn.position)) {
        VORN_LOG(INFO, PCSC) << "Skipping smartcard reader " << name;
        continue;
      }
      visitReader(context, &turn, walk);
      if (walk.finished && walk.finished()) break;
    }
    // Runs after an early break and with an empty list too, while the context is still
    // established.
    if (walk.summary) walk.summary();
    rc = context.release();
    if (rc == 0) VORN_LOG(INFO, PCSC) << "Successfully released the smart card context";
    outcome.result = rc;
  } catch (int code) {
    outcome.caught = true;
    VORN_LOG(ERROR, PCSC) << walk.guardText << " - PCSC failed with code " << code << " - " << errorText(code);
  } catch (const char* text) {
    outcome.caught = true;
    VORN_LOG(ERROR, PCSC) << walk.guardText << " - PCSC failed due to " << (text ? text : "");
  } catch (...) {
    outcome.caught = true;
    VORN_LOG(ERROR, PCSC) << walk.guardText << " due to an undefined error";
  }
  return outcome;
}

}  // namespace vorn::xvsigner::pcsc

namespace vorn::xvsigner::pcsc {

std::int32_t queryCardStatus(SCARDHANDLE card, std::string* readerName, QByteArray* atr) {
  // Starting sizes. Each of the three attempts that finds a buffer too small at least doubles the
  // name room, so the attempts use 256, then at least 512, then at least 1024. The ATR room never
  // shrinks.
  DWORD nameLength = 256;
  DWORD atrLength = MAX_ATR_SIZE;
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::vector<char> name(nameLength + 1, '\0');
    std::vector<unsigned char> atrBytes(atrLength, 0);
    DWORD state = 0, protocol = 0;
    DWORD gotName = nameLength, gotAtr = atrLength;
    const std::int32_t rc =
        toResult(SCardStatus(card, name.data(), &gotName, &state, &protocol, atrBytes.data(), &gotAtr));
    if (rc == toResult(SCARD_E_INSUFFICIENT_BUFFER)) {  // sizes as reported, then once more
      nameLength = std::max(gotName, nameLength * 2);
      atrLength = std::max(gotAtr, atrLength);
      continue;
    }
    if (rc != 0) return rc;
    const std::size_t nameSize = strnlen(name.data(), std::min<std::size_t>(gotName, nameLength));
    *readerName = std::string(name.data(), nameSize);
    *atr = QByteArray(reinterpret_cast<const char*>(atrBytes.data()),
                      static_cast<int>(std::min<DWORD>(gotAtr, atrLength)));
    return 0;
  }
  return toResult(SCARD_E_INSUFFICIENT_BUFFER);
}

// Installs callbacks that leave the latest failure in *code. They keep the pointer, so the int
// must outlive the walk. A later failing reader overwrites an earlier one, and success does not
// reset the value.
void recordTurnFailures(ReaderWalk* walk, int* code) {
  walk->onConnectionFailed = [code](const ReaderTurn& turn) {
    *code = turn.connectResult;
    return false;  // the frame writes its line
  };
  walk->onUnknownProtocol = [code](const ReaderTurn&) { *code = toResult(SCARD_E_PROTO_MISMATCH); };
}

}  // namespace vorn::xvsigner::pcsc
