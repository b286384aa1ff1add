/*
 * Implements the SCard calls over one global State, which a test fills beforehand and inspects
 * afterwards. SCardConnect finds a reader by name and hands out a handle mapped to its index;
 * status, transmit and disconnect go back through that map. Since a handle holds an index, the
 * reader list must not be changed while a card is open. Contexts are only counted, not told apart.
 */
#include "pcsc-standin.h"

#include <cstring>
#include <map>

namespace standin {
State& state() {
  static State s;
  return s;
}
void reset() { state() = State(); }
}  // namespace standin

namespace {
std::map<SCARDHANDLE, std::size_t> handles;  // card handle -> reader index
// Not touched by reset(), so a handle from an earlier test is not given out again in a later one.
SCARDHANDLE nextHandle = 100;
}  // namespace

extern "C" {

LONG SCardEstablishContext(DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT context) {
  auto& s = standin::state();
  if (s.establishResult != SCARD_S_SUCCESS) return s.establishResult;
  *context = 7;
  ++s.openContexts;
  return SCARD_S_SUCCESS;
}

LONG SCardReleaseContext(SCARDCONTEXT) {
  auto& s = standin::state();
  // Counted as released even when the call is set to report failure.
  --s.openContexts;
  return s.releaseResult;
}

LONG SCardListReaders(SCARDCONTEXT, LPCSTR, LPSTR readers, LPDWORD length) {
  auto& s = standin::state();
  if (s.listResult != SCARD_S_SUCCESS) return s.listResult;
  std::string multi;
  // Builds a multi-string: readers A and B give "A\0B\0\0", 5 bytes, and no readers give a single
  // NUL. A null buffer asks for the length alone.
  for (const auto& r : s.readers) multi += r.name + '\0';
  multi += '\0';
  if (readers && *length < multi.size()) return SCARD_E_INSUFFICIENT_BUFFER;
  if (readers) std::memcpy(readers, multi.data(), multi.size());
  *length = static_cast<DWORD>(multi.size());
  return SCARD_S_SUCCESS;
}

LONG SCardConnect(SCARDCONTEXT, LPCSTR name, DWORD, DWORD, LPSCARDHANDLE card, LPDWORD protocol) {
  auto& s = standin::state();
  for (std::size_t i = 0; i < s.readers.size(); ++i) {
    if (s.readers[i].name != name) continue;
    // Recorded before the result is looked at, so refused connections are in the list as well.
    s.connectedTo.push_back(name);
    if (s.readers[i].connectResult != SCARD_S_SUCCESS) return s.readers[i].connectResult;
    *card = nextHandle++;
    handles[*card] = i;
    *protocol = s.readers[i].protocol;
    ++s.openCards;
    return SCARD_S_SUCCESS;
  }
  return SCARD_E_UNKNOWN_READER;
}

LONG SCardDisconnect(SCARDHANDLE card, DWORD) {
  auto& s = standin::state();
  auto found = handles.find(card);
  if (found == handles.end()) return SCARD_E_INVALID_HANDLE;
  const LONG rc = s.readers[found->second].disconnectResult;
  // The handle is dropped whatever the result, so a second disconnect gets SCARD_E_INVALID_HANDLE
  // and does not lower openCards twice.
  handles.erase(found);
  --s.openCards;
  return rc;
}

LONG SCardStatus(SCARDHANDLE card, LPSTR name, LPDWORD nameLength, LPDWORD state, LPDWORD protocol, LPBYTE atr,
                 LPDWORD atrLength) {
  auto& s = standin::state();
  auto found = handles.find(card);
  if (found == handles.end()) return SCARD_E_INVALID_HANDLE;
  const auto& r = s.readers[found->second];
  const std::string reported = r.statusName.empty() ? r.name : r.statusName;
  const DWORD needName = static_cast<DWORD>(reported.size() + 2);  // a multi-string: two NULs
  // If either buffer is short, both needed lengths are reported, so one retry is enough.
  if ((name && *nameLength < needName) || (atr && *atrLength < r.atr.size())) {
    *nameLength = needName;
    *atrLength = static_cast<DWORD>(r.atr.size());
    return SCARD_E_INSUFFICIENT_BUFFER;
  }
  if (name) {
    std::memcpy(name, reported.c_str(), reported.size() + 1);
    name[reported.size() + 1] = '\0';
  }
  *nameLength = needName;
  if (atr) std::memcpy(atr, r.atr.data(), r.atr.size());
  *atrLength = static_cast<DWORD>(r.atr.size());
  if (state) *state = SCARD_SPECIFIC;
  if (protocol) *protocol = r.protocol;
  return SCARD_S_SUCCESS;
}

LONG SCardTransmit(SCARDHANDLE card, const SCARD_IO_REQUEST*, LPCBYTE command, DWORD commandLength,
                   SCARD_IO_REQUEST*, LPBYTE answer, LPDWORD answerLength) {
  auto& s = standin::state();
  auto found = handles.find(card);
  if (found == handles.end()) return SCARD_E_INVALID_HANDLE;
  const standin::Bytes apdu(command, command + commandLength);
  // Kept before the card answers, so a command whose card function throws is still recorded. The
  // exception then passes through this function to the layer's caller.
  s.sent.push_back(apdu);
  auto& r = s.readers[found->second];
  // 6D00 is the status for an instruction that is not supported.
  const standin::Bytes reply = r.card ? r.card(apdu) : standin::Bytes{0x6D, 0x00};
  if (reply.size() > *answerLength) return SCARD_E_INSUFFICIENT_BUFFER;
  std::memcpy(answer, reply.data(), reply.size());
  *answerLength = static_cast<DWORD>(reply.size());
  return SCARD_S_SUCCESS;
}

}  // extern "C"
