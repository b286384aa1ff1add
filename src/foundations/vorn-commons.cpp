#include "vorn-commons.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <locale>
#include <memory>
#include <stdexcept>
#include <type_traits>

#include "vorn-log.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {
constexpr const char* kHexDigits = vorn::text::kUpperHexDigits;

constexpr char kBase64Digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of each character in the base64 alphabet, -1 for every other character.
struct Base64Values {
  signed char value[256];
  constexpr Base64Values() : value() {
    for (int i = 0; i < 256; ++i) value[i] = -1;
    for (int i = 0; i < 64; ++i) value[static_cast<unsigned char>(kBase64Digits[i])] = static_cast<signed char>(i);
  }
};
constexpr Base64Values kBase64Values;

int base64Value(unsigned char c) { return kBase64Values.value[c]; }

// The two base64 characters of every 12-bit value, so that three octets take two look-ups.
struct Base64Pairs {
  char pair[4096][2];
  constexpr Base64Pairs() : pair() {
    for (int v = 0; v < 4096; ++v) {
      pair[v][0] = kBase64Digits[v >> 6];
      pair[v][1] = kBase64Digits[v & 0x3F];
    }
  }
};
constexpr Base64Pairs kBase64Pairs;

char* writeBase64Digits(const unsigned char* in, size_t count, char* o) {
  size_t i = 0;
  for (; i + 3 <= count; i += 3, o += 4) {
    const unsigned int v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    std::memcpy(o, kBase64Pairs.pair[v >> 12], 2);
    std::memcpy(o + 2, kBase64Pairs.pair[v & 0xFFF], 2);
  }
  const size_t rest = count - i;
  if (rest > 0) {
    unsigned int v = in[i] << 16;
    if (rest == 2) v |= in[i + 1] << 8;
    *o++ = kBase64Digits[(v >> 18) & 0x3F];
    *o++ = kBase64Digits[(v >> 12) & 0x3F];
    *o++ = rest == 2 ? kBase64Digits[(v >> 6) & 0x3F] : '=';
    *o++ = '=';
  }
  return o;
}

std::string encodeBase64(const unsigned char* in, unsigned int count) {
  std::string out(vorn::text::base64Size(count), '\0');
  if (count > 0) writeBase64Digits(in, count, &out[0]);
  return out;
}

// The two upper-case hexadecimal digits of every octet.
struct HexPairs {
  char pair[256][2];
  constexpr explicit HexPairs(const char* digits) : pair() {
    for (int v = 0; v < 256; ++v) {
      pair[v][0] = digits[v >> 4];
      pair[v][1] = digits[v & 0x0F];
    }
  }
};
constexpr HexPairs kHexPairs(kHexDigits);
constexpr HexPairs kLowerHexPairs(vorn::text::kLowerHexDigits);

// Value of each hexadecimal digit (either case), -1 for every other character.
struct HexValues {
  signed char value[256];
  constexpr HexValues() : value() {
    for (int i = 0; i < 256; ++i) value[i] = -1;
    for (int i = 0; i < 10; ++i) value['0' + i] = static_cast<signed char>(i);
    for (int i = 0; i < 6; ++i) {
      value['a' + i] = static_cast<signed char>(10 + i);
      value['A' + i] = static_cast<signed char>(10 + i);
    }
  }
};
constexpr HexValues kHexValues;

int hexValue(char c) { return kHexValues.value[static_cast<unsigned char>(c)]; }
}  // namespace

const std::string base64Alphabet = kBase64Digits;

std::string base64_encode(const unsigned char* octets, unsigned int count) {
  return encodeBase64(octets, count);
}

std::string base64_encode2(const char* chars, unsigned int count) {
  return encodeBase64(reinterpret_cast<const unsigned char*>(chars), count);
}

bool is_base64(unsigned char c) { return base64Value(c) >= 0; }

namespace {
// One UTF-16 unit or octet as a base64 digit; -1 outside the alphabet.
template <typename Unit>
int digitValue(Unit c) {
  return static_cast<std::uint32_t>(c) > 0xFF ? -1 : base64Value(static_cast<unsigned char>(c));
}

#if defined(__x86_64__)
bool hasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2") != 0;
  return has;
}

// Blocks of 32 digits into 24 octets, with AVX2 (the decoding of Mula and Lemire: each character classified by
// its two nibbles, then shifted onto its 6-bit value). Stops before the first block that holds a character outside
// the alphabet, and where fewer than 48 characters are left: each block's store of 32 octets then stays within what
// the whole groups left write, and may be the input's own first bytes (a block is read before it is written). in
// moves past the blocks; returns the end of the octets.
__attribute__((target("avx2"))) char* decodeBlocksAvx2(const unsigned char*& in, const unsigned char* end, char* o) {
  const __m256i lowLookup = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                                             0x1B, 0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                             0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i highLookup = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                              0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
                                              0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  const __m256i shiftLookup = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4,
                                               -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i slash = _mm256_set1_epi8(0x2F);  // also the nibble mask: shuffles read only the low four bits
  const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5, 4, 10,
                                        9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, -1, -1);
  for (; end - in >= 48; in += 32, o += 24) {
    const __m256i text = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
    const __m256i high = _mm256_and_si256(_mm256_srli_epi32(text, 4), slash);
    const __m256i low = _mm256_and_si256(text, slash);
    if (!_mm256_testz_si256(_mm256_shuffle_epi8(lowLookup, low), _mm256_shuffle_epi8(highLookup, high))) break;
    const __m256i shift = _mm256_shuffle_epi8(shiftLookup, _mm256_add_epi8(_mm256_cmpeq_epi8(text, slash), high));
    const __m256i values = _mm256_add_epi8(text, shift);
    const __m256i pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
    const __m256i groups = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    const __m256i octets = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(groups, pack), lanes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), octets);
  }
  return o;
}
#endif

// The whole groups of four digits from in up to the first group that is not one; in moves past them. The octets go
// to out, which may be the input's own first bytes: every group is read whole before its octets are written.
// Returns the end of what it wrote.
template <typename Unit>
char* decodeWholeGroups(const Unit*& in, const Unit* end, char* o) {
#if defined(__x86_64__)
  if constexpr (std::is_same_v<Unit, unsigned char>) {
    if (hasAvx2()) o = decodeBlocksAvx2(in, end, o);
  }
#endif
  for (; end - in >= 4; in += 4) {
    const int a = digitValue(in[0]), b = digitValue(in[1]), c = digitValue(in[2]), d = digitValue(in[3]);
    if ((a | b | c | d) < 0) break;
    const unsigned int v = (a << 18) | (b << 12) | (c << 6) | d;
    *o++ = static_cast<char>((v >> 16) & 0xFF);
    *o++ = static_cast<char>((v >> 8) & 0xFF);
    *o++ = static_cast<char>(v & 0xFF);
  }
  return o;
}

// The octets of count digits of a group: three for a whole group, two or one for three or two digits (the bits
// beyond them are ignored), none for a single digit. Returns the end of what it wrote.
char* writeGroup(const int* digits, int count, char* o) {
  unsigned int v = 0;
  for (int i = 0; i < count; ++i) v |= static_cast<unsigned int>(digits[i]) << (18 - 6 * i);
  for (int i = 0; i + 1 < count; ++i) *o++ = static_cast<char>((v >> (16 - 8 * i)) & 0xFF);
  return o;
}

// "=" or any character outside the alphabet ends the input; out as for decodeWholeGroups.
template <typename Unit>
char* decodeBase64UpToInvalid(const Unit* in, size_t size, char* o) {
  const Unit* const end = in + size;
  o = decodeWholeGroups(in, end, o);
  int tail[3];
  int inTail = 0;
  for (; in < end && inTail < 3 && (tail[inTail] = digitValue(*in)) >= 0; ++in) ++inTail;
  return writeGroup(tail, inTail, o);
}

template <typename Unit>
std::string decodeBase64UpToInvalid(const Unit* in, size_t size) {
  std::string out(size / 4 * 3 + 2, '\0');
  out.resize(static_cast<size_t>(decodeBase64UpToInvalid(in, size, &out[0]) - out.data()));
  return out;
}
}  // namespace

std::string base64_decode(const std::string& text) {
  return decodeBase64UpToInvalid(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

std::string base64_decode(const char16_t* text, std::size_t size) { return decodeBase64UpToInvalid(text, size); }

std::size_t vorn::text::base64DecodeInPlace(char16_t* text, std::size_t size) {
  char* octets = reinterpret_cast<char*>(text);
  return static_cast<std::size_t>(decodeBase64UpToInvalid(text, size, octets) - octets);
}

namespace {
// Every unit outside the alphabet is skipped; bits and pending carry a group cut between two calls.
template <typename Unit>
char* decodeBase64Skipping(const Unit* in, const Unit* end, char* o, unsigned int* carried, int* carriedCount) {
  unsigned int bits = *carried;
  int pending = *carriedCount;  // bits in hand, always below 8
  while (in < end) {
    if (pending == 0) o = decodeWholeGroups(in, end, o);  // whole groups while nothing is pending: the common case
    if (in == end) break;
    const int d = digitValue(*in++);
    if (d < 0) continue;
    bits = (bits << 6) | static_cast<unsigned int>(d);
    pending += 6;
    if (pending >= 8) {
      pending -= 8;
      *o++ = static_cast<char>(bits >> pending);
      bits &= (1u << pending) - 1;
    }
  }
  *carried = bits;
  *carriedCount = pending;
  return o;
}

template <typename Unit>
QByteArray decodeBase64Skipping(const Unit* in, std::size_t size) {
  QByteArray out(static_cast<int>(size / 4 * 3 + 3), Qt::Uninitialized);
  unsigned int bits = 0;
  int pending = 0;
  const char* const end = decodeBase64Skipping(in, in + size, out.data(), &bits, &pending);
  out.truncate(static_cast<int>(end - out.constData()));
  return out;
}
}  // namespace

vorn::text::Base64SkippingDecoder::Base64SkippingDecoder(std::size_t units)
    : out(static_cast<int>(units / 4 * 3 + 3), Qt::Uninitialized), room(units) {}

void vorn::text::Base64SkippingDecoder::feed(const char* text, std::size_t size) {
  if (size > room) throw std::length_error("base64 text beyond the size given");
  room -= size;
  const auto* in = reinterpret_cast<const unsigned char*>(text);
  written = static_cast<std::size_t>(decodeBase64Skipping(in, in + size, out.data() + written, &bits, &pending) -
                                     out.constData());
}

QByteArray vorn::text::Base64SkippingDecoder::finish() {
  out.truncate(static_cast<int>(written));
  return std::move(out);
}

char* vorn::text::Base64PrefixDecoder::feed(const char* text, std::size_t size, char* out) {
  const auto* in = reinterpret_cast<const unsigned char*>(text);
  const unsigned char* const end = in + size;
  while (!over && in < end) {
    if (count == 0) {  // whole groups straight from the text
      out = decodeWholeGroups(in, end, out);
      if (in == end) break;
    }
    const int digit = digitValue(*in++);
    if (digit < 0) {
      over = true;
      break;
    }
    digits[count++] = digit;
    if (count == 4) {
      out = writeGroup(digits, count, out);
      count = 0;
    }
  }
  return out;
}

char* vorn::text::Base64PrefixDecoder::finish(char* out) {
  out = writeGroup(digits, count, out);
  count = 0;
  over = true;
  return out;
}

QByteArray vorn::text::base64DecodeSkipping(const char* text, std::size_t size) {
  return decodeBase64Skipping(reinterpret_cast<const unsigned char*>(text), size);
}

QByteArray vorn::text::base64DecodeSkipping(const char16_t* text, std::size_t size) {
  return decodeBase64Skipping(text, size);
}

std::size_t vorn::text::base64Size(std::size_t octets) { return (octets + 2) / 3 * 4; }

char* vorn::text::writeBase64(const unsigned char* octets, std::size_t size, char* out) {
  return writeBase64Digits(octets, size, out);
}

char* vorn::text::writeLowerHex(const unsigned char* octets, std::size_t size, char* out) {
  for (size_t i = 0; i < size; ++i, out += 2) std::memcpy(out, kLowerHexPairs.pair[octets[i]], 2);
  return out;
}

std::string vorn::text::upperHex(const unsigned char* octets, std::size_t size) {
  std::string text(2 * size, '\0');
  for (size_t i = 0; i < size; ++i) std::memcpy(&text[2 * i], kHexPairs.pair[octets[i]], 2);
  return text;
}

void bin_to_strhex(unsigned char* octets, unsigned int count, char** out) {
  char* text = static_cast<char*>(malloc(2 * static_cast<size_t>(count) + 1));
  for (size_t i = 0; i < count; ++i) std::memcpy(text + 2 * i, kHexPairs.pair[octets[i]], 2);
  text[2 * static_cast<size_t>(count)] = '\0';
  *out = text;
}

char* vorn::text::readHexPairs(const char* hex, std::size_t pairs, char* out) {
  for (std::size_t i = 0; i < pairs; ++i, hex += 2) {
    const int high = hexValue(hex[0]);
    const int low = hexValue(hex[1]);
    if ((high | low) >= 0) {
      *out++ = static_cast<char>((high << 4) | low);
    } else {
      *out++ = static_cast<char>(high >= 0 ? high : 0);  // the pair's leading hex digits, else 0
    }
  }
  return out;
}

void hexStringToByteArray(const std::string& hex, char** out, int* outCount) {
  const size_t count = hex.size() / 2;
  // One spare octet so that an empty result is still a valid heap pointer.
  char* octets = static_cast<char*>(malloc(count + 1));
  vorn::text::readHexPairs(hex.data(), count, octets);
  *out = octets;
  *outCount = static_cast<int>(count);
}

char hexDigit(char value) { return kHexDigits[value & 0x0F]; }

char* charToHex(char octet) {
  char* two = new char[2];
  two[0] = hexDigit(static_cast<char>((static_cast<unsigned char>(octet) >> 4) & 0x0F));
  two[1] = hexDigit(static_cast<char>(octet & 0x0F));
  return two;
}

char* stringToChar(std::string text) {
  char* copy = new char[text.size() + 1];
  std::strcpy(copy, text.c_str());  // up to the first NUL, then a NUL
  return copy;
}

std::string charToString(char* text) { return std::string(text); }

std::string removeNonAlphaNumericCharacters(std::string text) {
  const std::locale& classic = std::locale::classic();
  std::string kept;
  kept.reserve(text.size());
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u == ' ' || (u < 0x80 && std::isalnum(c, classic))) kept.push_back(c);
  }
  return kept;
}

int getOperatingSystem() {
#if defined(__APPLE__)
  return 4;
#elif defined(_WIN64)
  return 2;
#elif defined(_WIN32)
  return 1;
#elif defined(__linux__) && defined(__x86_64__)
  return 6;
#else
  return 0;
#endif
}

namespace vorn::runtime {
bool isPortUsed(std::uint16_t port, const std::string& address) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(port);
  const bool used = inet_pton(AF_INET, address.c_str(), &peer.sin_addr) == 1 &&
                    connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0;
  close(fd);
  return used;
}

bool isURLResolved(const std::string&) { return true; }
}  // namespace vorn::runtime

namespace vorn::thread {
namespace {
struct WorkerStart {
  std::shared_ptr<AsyncTask> task;
  void* (*method)(void*);
};

void* runWorker(void* start) {
  std::unique_ptr<WorkerStart> own(static_cast<WorkerStart*>(start));
  own->method(own->task.get());
  pthread_mutex_lock(&own->task->mutex);
  const bool givenUp = own->task->givenUp;
  pthread_mutex_unlock(&own->task->mutex);
  if (givenUp) vorn::log::flush();  // what it logged after the waiter left: no reply writes that out
  return nullptr;  // the record goes when the last of waiter and worker lets it go
}

class MutexGuard {
 public:
  explicit MutexGuard(pthread_mutex_t* m) : m_(m) { pthread_mutex_lock(m_); }
  ~MutexGuard() { pthread_mutex_unlock(m_); }
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;

 private:
  pthread_mutex_t* m_;
};

// The worker thread is kept for the next call: a driver initialised on a fresh thread costs milliseconds
// more (its per-thread set-up). A call that finds it still in a call that timed out starts another thread,
// which is kept from then on; the one left behind ends when its call returns.
struct Worker {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t wake = PTHREAD_COND_INITIALIZER;
  WorkerStart* job = nullptr;
  std::shared_ptr<AsyncTask> current;  // the task of the job it runs; set and read under keptMutex
};

pthread_mutex_t keptMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t keptIdleChanged = PTHREAD_COND_INITIALIZER;
Worker* kept = nullptr;
bool keptIdle = false;

void forgetKeptWorkerInChild() {  // a forked child has no worker thread
  pthread_mutex_init(&keptMutex, nullptr);
  pthread_cond_init(&keptIdleChanged, nullptr);
  kept = nullptr;
  keptIdle = false;
}

bool taskCompleted(AsyncTask* task) {
  MutexGuard lock(&task->mutex);
  return task->completed;
}

// After a job: the kept worker waits for the next one; one that is no longer kept ends.
bool waitForNextJob(Worker* worker) {
  MutexGuard lock(&keptMutex);
  worker->current.reset();
  if (worker != kept) return false;
  keptIdle = true;
  pthread_cond_broadcast(&keptIdleChanged);
  return true;
}

void* runWorkerLoop(void* arg) {
  auto* worker = static_cast<Worker*>(arg);
  do {
    WorkerStart* job = nullptr;
    {
      MutexGuard lock(&worker->mutex);
      while (worker->job == nullptr) pthread_cond_wait(&worker->wake, &worker->mutex);
      job = worker->job;
      worker->job = nullptr;
    }
    runWorker(job);
  } while (waitForNextJob(worker));
  delete worker;
  return nullptr;
}

void handJob(Worker* worker, WorkerStart* start) {
  MutexGuard lock(&worker->mutex);
  worker->job = start;
  pthread_cond_signal(&worker->wake);
}

// The kept worker when it is idle, or about to be (its call completed, the thread on its way back);
// null while it runs a call that has not completed. Called under keptMutex.
Worker* claimKeptWorker() {
  if (kept != nullptr && !keptIdle && kept->current && taskCompleted(kept->current.get())) {
    timespec limit{};
    clock_gettime(CLOCK_REALTIME, &limit);
    limit.tv_sec += 1;
    while (kept != nullptr && !keptIdle) {
      if (pthread_cond_timedwait(&keptIdleChanged, &keptMutex, &limit) != 0) break;
    }
  }
  if (kept == nullptr || !keptIdle) return nullptr;
  keptIdle = false;
  return kept;
}

// Hands start to the kept worker, or to a new one that is kept from then on; false when no thread could
// be had.
bool startOnWorker(WorkerStart* start) {
  static const int registered = pthread_atfork(nullptr, nullptr, forgetKeptWorkerInChild);
  (void)registered;
  MutexGuard lock(&keptMutex);
  if (Worker* worker = claimKeptWorker()) {
    worker->current = start->task;
    handJob(worker, start);
    return true;
  }
  auto* worker = new Worker;
  worker->current = start->task;
  worker->job = start;
  pthread_t thread;
  if (pthread_create(&thread, nullptr, runWorkerLoop, worker) != 0) {
    delete worker;
    return false;
  }
  pthread_detach(thread);
  kept = worker;  // the one it replaces, if any, ends after its call
  keptIdle = false;
  return true;
}
}  // namespace

bool withTaskArgument(AsyncTask* task, const std::function<void(void*)>& use) {
  MutexGuard lock(&task->mutex);
  if (task->givenUp) return false;
  use(task->arg);
  return true;
}

bool completeTask(AsyncTask* task, const std::function<void(void*)>& store) {
  MutexGuard lock(&task->mutex);
  if (task->givenUp) return false;
  if (store) store(task->arg);
  task->completed = true;
  pthread_cond_signal(&task->condition);
  return true;
}

int executeMethodWithTimeout(void* (*method)(void*), void* arg, const int& timeoutSeconds,
                             void (*onTimeout)(void*)) {
  VORN_LOG(INFO, Vorn) << "Creating async task";
  auto task = std::make_shared<AsyncTask>();
  task->arg = arg;

  pthread_mutex_lock(&task->mutex);
  timespec deadline{};
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += timeoutSeconds;

  auto* start = new WorkerStart{task, method};
  if (!startOnWorker(start)) delete start;  // the wait runs out and the time-out path follows
  VORN_LOG(INFO, Vorn) << "started async task";

  int result = 0;
  while (!task->completed) {
    result = pthread_cond_timedwait(&task->condition, &task->mutex, &deadline);
    if (task->completed) {
      result = 0;
      break;
    }
    if (result != 0) break;
  }
  VORN_LOG(INFO, Vorn) << "async task result: " << std::dec << result;

  // Past this point a late worker drops its result and leaves the caller's data alone.
  if (!task->completed) task->givenUp = true;
  const bool timedOut = !task->completed && result == ETIMEDOUT;
  pthread_mutex_unlock(&task->mutex);
  if (timedOut && onTimeout) onTimeout(task.get());
  VORN_LOG(INFO, Vorn) << "Completed executing async task";
  return result;
}
}  // namespace vorn::thread

namespace vorn::text {
namespace {
void appendUnicodeEscape(std::string* out, unsigned char c) {
  char escaped[8];
  std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
  *out += escaped;
}
}  // namespace

std::string jsonStringContent(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20) {
          appendUnicodeEscape(&out, c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out;
}

std::string logSafe(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) {
      appendUnicodeEscape(&out, c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}
}  // namespace vorn::text
