#pragma once
// Drives the card emulator (tests/emulator/vcard.py) from a test inside the PC/SC bench.
//
//   vorn::test::CardEmulator card("akis", vorn::test::kReader0Port, dir.file("card.json"));
//   ASSERT_TRUE(card.insert());                 // in, and seen by pcscd
//   card.command("tries 0");                    // a personality's fault switch: "ok ..." or "error ..."
//   auto sent = card.apdus();                   // command APDUs received, upper-case hex
//   ASSERT_TRUE(card.remove());                 // out, and seen by pcscd
// The emulator process ends with the object.
#include <sys/types.h>

#include <string>
#include <vector>

namespace vorn::test {

constexpr int kReader0Port = 35963;  // "Virtual PCD 00 00"
constexpr int kReader1Port = 35964;  // "Virtual PCD 00 01"
std::string virtualReaderName(int port);

class CardEmulator {
 public:
  // personality: a tests/emulator/personality_<name>.py module; cardFile: its JSON card description
  // (empty for the personality's defaults). readerName: the reader that serves port when it is not
  // one of the virtual reader's two (a reader driver of a test's own).
  CardEmulator(const std::string& personality, int port, const std::string& cardFile,
               const std::string& readerName = "");
  ~CardEmulator();
  CardEmulator(const CardEmulator&) = delete;
  CardEmulator& operator=(const CardEmulator&) = delete;

  bool running() const { return control_ >= 0; }
  // One control line; its answer line ("ok ...", "error ..."), or "error no emulator".
  std::string command(const std::string& line);
  bool insert();  // waits until pcscd reports the card with its ATR
  bool remove();  // waits until pcscd reports the reader empty
  std::vector<std::string> apdus();
  void clearApdus() { command("clear"); }
  const std::string& readerName() const { return reader_; }

 private:
  pid_t pid_ = -1;
  int control_ = -1;
  std::string socketPath_;
  std::string reader_;
};

// Waits until pcscd reports the reader with a card (and its ATR) or empty; false on time-out.
bool waitForReaderState(const std::string& reader, bool cardPresent, int timeoutMs = 5000);

}  // namespace vorn::test
