/*
 * Runs the emulator script as a child process and steers it with text lines over a Unix socket,
 * while a separate PC/SC query tells what pcscd sees in the reader. The constructor makes a
 * private directory for the socket, spawns the script and connects; a failure on the way leaves no
 * control connection, and commands then answer with an error. Inserting and removing succeed once
 * both the emulator's answer and the reader state agree. The destructor undoes the steps in order:
 * quit, reader empty, process reaped, socket and directory removed.
 */
#include "card-emulator.h"

#include <PCSC/winscard.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <sstream>
#include <thread>

extern char** environ;

namespace vorn::test {

std::string virtualReaderName(int port) { return port == kReader1Port ? "Virtual PCD 00 01" : "Virtual PCD 00 00"; }

CardEmulator::CardEmulator(const std::string& personality, int port, const std::string& cardFile,
                           const std::string& readerName)
    : reader_(readerName.empty() ? virtualReaderName(port) : readerName) {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vcard-XXXXXX";
  // At 80 characters, "/control" brings the path to 88, within the 108 bytes Linux gives sun_path.
  if (pattern.size() > 80) pattern = "/tmp/vcard-XXXXXX";  // a Unix socket path must stay short
  const char* dir = mkdtemp(pattern.data());
  if (!dir) return;
  socketPath_ = std::string(dir) + "/control";
  const std::string script = std::string(VORN_SOURCE_DIR) + "/tests/emulator/vcard.py";
  const std::string portText = std::to_string(port);
  std::vector<std::string> args = {"/usr/bin/python3", script, "--personality", personality,
                                   "--control", socketPath_, "--port", portText};
  if (!cardFile.empty()) {
    args.push_back("--card");
    args.push_back(cardFile);
  }
  // These pointers lead into the strings of args, which must stay unchanged until the spawn; the
  // null pointer ends the list.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    pid_ = -1;
    return;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath_.c_str(), sizeof address.sun_path - 1);
  // The child needs time to open its socket, so up to 100 attempts are made, 50 ms apart: about 5
  // seconds.
  for (int i = 0; i < 100 && control_ < 0; ++i) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      control_ = fd;
    } else {
      close(fd);
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {  // the emulator failed to start
        // The child is already reaped, so the destructor must not wait for this number or signal
        // it.
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
}

CardEmulator::~CardEmulator() {
  if (control_ >= 0) {
    command("quit");
    close(control_);
    waitForReaderState(reader_, false, 3000);  // the next card in this reader is not mistaken for this one
  }
  if (pid_ > 0) {
    int status = 0;
    for (int i = 0; i < 40 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // If the loop above already reaped the child, this call gives -1 rather than 0 and no signal
    // is sent. A child still running after about 2 seconds is killed.
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  if (!socketPath_.empty()) {
    unlink(socketPath_.c_str());
    // rmdir needs an empty directory, hence the socket goes first.
    rmdir(socketPath_.substr(0, socketPath_.rfind('/')).c_str());
  }
}

std::string CardEmulator::command(const std::string& line) {
  if (control_ < 0) return "error no emulator";
  const std::string out = line + "\n";
  if (write(control_, out.data(), out.size()) != static_cast<ssize_t>(out.size())) return "error write";
  std::string answer;
  // One octet at a time, so that nothing after the newline is consumed; a closed connection also
  // ends the answer.
  char c = 0;
  while (read(control_, &c, 1) == 1 && c != '\n') answer.push_back(c);
  return answer;
}

bool CardEmulator::insert() { return command("insert").rfind("ok", 0) == 0 && waitForReaderState(reader_, true); }

bool CardEmulator::remove() { return command("remove") == "ok" && waitForReaderState(reader_, false); }

std::vector<std::string> CardEmulator::apdus() {
  std::istringstream in(command("apdus"));
  std::vector<std::string> out;
  std::string word;
  in >> word;  // "ok"
  while (in >> word) out.push_back(word);
  return out;
}

bool waitForReaderState(const std::string& reader, bool cardPresent, int timeoutMs) {
  SCARDCONTEXT context = 0;
  if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) != SCARD_S_SUCCESS) return false;
  SCARD_READERSTATE state{};
  state.szReader = reader.c_str();
  // With this state the first call reports the present situation at once; later calls wait up to
  // 200 ms for a change from the state last seen.
  state.dwCurrentState = SCARD_STATE_UNAWARE;
  bool reached = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!reached && std::chrono::steady_clock::now() < deadline) {
    const LONG rc = SCardGetStatusChange(context, 200, &state, 1);
    // Other errors, such as a reader not known yet, are retried from scratch until the deadline.
    if (rc != SCARD_S_SUCCESS && rc != SCARD_E_TIMEOUT) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      state.dwCurrentState = SCARD_STATE_UNAWARE;
      continue;
    }
    const DWORD event = state.dwEventState;
    reached = cardPresent ? (event & SCARD_STATE_PRESENT) && state.cbAtr > 0 : (event & SCARD_STATE_EMPTY);
    state.dwCurrentState = event & ~SCARD_STATE_CHANGED;
  }
  SCardReleaseContext(context);
  return reached;
}

}  // namespace vorn::test
