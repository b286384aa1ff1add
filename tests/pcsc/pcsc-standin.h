#pragma once
// A small PC/SC stand-in for unit tests: the test program defines the PC/SC functions itself, so
// the layer's calls land here. It produces what pcsc-lite cannot: protocols other than T0/T1,
// failing releases and disconnections, long reader names, exceptions from inside an exchange.
#include <PCSC/winscard.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace standin {

using Bytes = std::vector<unsigned char>;

struct Reader {
  std::string name;
  LONG connectResult = SCARD_S_SUCCESS;
  DWORD protocol = SCARD_PROTOCOL_T1;
  LONG disconnectResult = SCARD_S_SUCCESS;
  std::string statusName;  // empty: the listed name
  Bytes atr = {0x3B, 0x02, 0x14, 0x50};
  // Answers one command APDU (status word included); may throw.
  std::function<Bytes(const Bytes&)> card;
};

struct State {
  LONG establishResult = SCARD_S_SUCCESS;
  LONG listResult = SCARD_S_SUCCESS;
  LONG releaseResult = SCARD_S_SUCCESS;
  std::vector<Reader> readers;
  int openContexts = 0;
  int openCards = 0;
  std::vector<std::string> connectedTo;  // reader names in connection order
  std::vector<Bytes> sent;               // every command APDU
};

State& state();
void reset();

}  // namespace standin
