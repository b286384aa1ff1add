#pragma once
// Small services every module leans on: base64 and hexadecimal conversions, string helpers,
// the platform code and the executor that runs a call on a worker thread with a time-out.
#include <pthread.h>

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

extern const std::string base64Alphabet;

std::string base64_encode(const unsigned char* octets, unsigned int count);
std::string base64_encode2(const char* chars, unsigned int count);
std::string base64_decode(const std::string& text);
// The same over UTF-16 text: a unit outside the alphabet ends the input, as its UTF-8 octets would.
std::string base64_decode(const char16_t* text, std::size_t size);
bool is_base64(unsigned char c);

// Heap text of 2*count upper-case hex digits and a NUL (release with free).
void bin_to_strhex(unsigned char* octets, unsigned int count, char** out);
// Heap buffer of length/2 octets (release with free); odd trailing digit ignored.
void hexStringToByteArray(const std::string& hex, char** out, int* outCount);
char hexDigit(char value);
// Two heap characters (no NUL), release with delete[].
char* charToHex(char octet);
// Array copy with a NUL, release with delete[].
char* stringToChar(std::string text);
std::string charToString(char* text);
std::string removeNonAlphaNumericCharacters(std::string text);

// Platform code of this build: 1 Windows_x86, 2 Windows_x64, 3/4 MacOSX_64, 6 Linux_x64.
int getOperatingSystem();

namespace vorn::text {
// The hexadecimal digits: every hex table of the code is built from these two.
inline constexpr char kUpperHexDigits[] = "0123456789ABCDEF";
inline constexpr char kLowerHexDigits[] = "0123456789abcdef";
// 2 * size upper-case hexadecimal digits.
std::string upperHex(const unsigned char* octets, std::size_t size);
// Writes 2 * size lower-case hexadecimal digits at out; returns the end of what it wrote.
char* writeLowerHex(const unsigned char* octets, std::size_t size, char* out);
// Reads pairs pairs of hexadecimal digits at hex into as many octets at out, as hexStringToByteArray does (a pair
// that is not two digits gives its leading digit's value, else 0); returns the end of what it wrote.
char* readHexPairs(const char* hex, std::size_t pairs, char* out);
// Length of the padded base64 text of octets; writeBase64 writes that text at out and returns its end.
std::size_t base64Size(std::size_t octets);
char* writeBase64(const unsigned char* octets, std::size_t size, char* out);
// The text of value as JSON string content (RFC 8259, section 7), without the quotation marks.
std::string jsonStringContent(const std::string& value);
// Client text for a log line: control characters escaped (\u00XX), so that it cannot start a line of its own.
std::string logSafe(const std::string& text);
// Base64 decoding that skips every character outside the alphabet ("=" included), octet for octet what
// QByteArray::fromBase64 gives, without its per-octet cost.
QByteArray base64DecodeSkipping(const char* text, std::size_t size);
// The same over UTF-16 text: a unit above U+00FF is no digit, as its Latin-1 form "?" is none.
QByteArray base64DecodeSkipping(const char16_t* text, std::size_t size);
// base64_decode over UTF-16 text with the octets written over the text's own first units (each group of four
// units is read before its three octets are written); returns their count.
std::size_t base64DecodeInPlace(char16_t* text, std::size_t size);
// The same over text that comes piece by piece, in as many calls to feed as it takes.
class Base64SkippingDecoder {
 public:
  explicit Base64SkippingDecoder(std::size_t units);  // the length of the whole text, at most
  void feed(const char* text, std::size_t size);      // throws std::length_error beyond that length
  QByteArray finish();                                // the octets; the decoder is spent

 private:
  QByteArray out;
  std::size_t room;
  std::size_t written = 0;
  unsigned int bits = 0;
  int pending = 0;
};
// base64_decode over text that comes piece by piece: the first character outside the alphabet ("=" included) ends
// the input, in whichever piece it falls.
class Base64PrefixDecoder {
 public:
  // Writes the octets of the groups this piece completes at out, (size + 3) / 4 * 3 at most; returns their end.
  char* feed(const char* text, std::size_t size, char* out);
  // Writes the octets of a last partial group (two at most); returns their end. The input is over.
  char* finish(char* out);
  // Whether a character outside the alphabet came: until then every character fed was a base64 digit.
  bool ended() const { return over; }

 private:
  int digits[4] = {};
  int count = 0;  // digits of the group in hand
  bool over = false;
};
}  // namespace vorn::text

namespace vorn::runtime {
bool isPortUsed(std::uint16_t port, const std::string& address);
bool isURLResolved(const std::string& address);
}  // namespace vorn::runtime

namespace vorn::thread {

// Shared by the waiting caller and the worker of one executor call; it lives until both are done.
struct AsyncTask {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t condition = PTHREAD_COND_INITIALIZER;
  void* arg = nullptr;
  bool completed = false;
  bool givenUp = false;  // set by the waiter when the time ran out; the caller's arg may be gone then
};

// Runs method(task) on the worker thread (kept between calls; a new one while it is still busy) and waits at
// most timeoutSeconds for it to complete.
// Returns 0 on completion, ETIMEDOUT (after calling onTimeout(task)) when the time ran out,
// or another error of the timed wait.
int executeMethodWithTimeout(void* (*method)(void*), void* arg, const int& timeoutSeconds,
                             void (*onTimeout)(void*));

// For the worker: runs use(arg) under the task's mutex unless the waiter has given up.
bool withTaskArgument(AsyncTask* task, const std::function<void(void* arg)>& use);
// For the worker: stores its result through store(arg) and marks the task completed, under the
// mutex, unless the waiter has given up (then the result is dropped and false returned).
bool completeTask(AsyncTask* task, const std::function<void(void* arg)>& store);

}  // namespace vorn::thread
