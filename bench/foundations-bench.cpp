// Conversions and DER text encoding side by side with OpenSSL's routines for the same work.
// Peak memory is the most heap in use during one run of the operation, over its input size.
#include <benchmark/benchmark.h>
#include <easylogging++.h>
#include <malloc.h>
#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <QByteArray>
#include <QString>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <random>
#include <string>

#include "vorn-asn1.h"
#include "vorn-commons.h"
#include "vorn-openssl.h"

// Times 16 MiB conversions while counting the process's own heap use. The C allocation functions
// are replaced by wrappers that forward to glibc and keep two shared counters, one for bytes in
// use and one for their high mark. A common harness builds the inputs first, then resets the high
// mark before each run and turns its rise into report counters. Each benchmark is a small lambda
// given to that harness, so both libraries are measured the same way. The entry point silences
// logging before anything is measured.
INITIALIZE_EASYLOGGINGPP

// Heap accounting: every allocation of the process goes through these.
extern "C" {
// glibc's own entry points. The wrappers below must call these, since calling malloc from inside
// malloc would recurse without end.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
void* __libc_memalign(size_t, size_t);
}

namespace {
// Constant-initialised atomics, so they are valid even for allocations made before main by other
// static initialisers, and from several threads.
std::atomic<long long> inUse{0};
std::atomic<long long> peak{0};

// Counts the block's usable size, which may exceed the size asked for; shrink reads the same
// figure, so the two cancel out. The loop raises peak only while now is higher: with now 120 and
// seen 100, if another thread stores 130 first, the exchange fails, seen becomes 130 and the loop
// ends.
void grow(void* p) {
  if (p == nullptr) return;
  const long long now = inUse += static_cast<long long>(malloc_usable_size(p));
  long long seen = peak.load();
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {
  }
}
void shrink(void* p) {
  if (p != nullptr) inUse -= static_cast<long long>(malloc_usable_size(p));
}
}  // namespace

extern "C" {
void* malloc(size_t n) {
  void* p = __libc_malloc(n);
  grow(p);
  return p;
}
void* calloc(size_t n, size_t size) {
  void* p = __libc_calloc(n, size);
  grow(p);
  return p;
}
void* realloc(void* old, size_t n) {
  // The old block must be subtracted first, because its size can't be read once realloc has
  // released it.
  shrink(old);
  void* p = __libc_realloc(old, n);
  // A failed realloc leaves the old block alive, so it is counted again. A null result for size 0
  // means the block was released, and nothing is added.
  grow(p != nullptr ? p : (n == 0 ? nullptr : old));
  return p;
}
void free(void* p) {
  // Must precede the release: malloc_usable_size needs a live block.
  shrink(p);
  __libc_free(p);
}
int posix_memalign(void** out, size_t alignment, size_t n) {
  *out = __libc_memalign(alignment, n);
  grow(*out);
  // posix_memalign reports failure by a nonzero return value rather than by a null result alone.
  return *out != nullptr ? 0 : 12;
}
void* aligned_alloc(size_t alignment, size_t n) {
  void* p = __libc_memalign(alignment, n);
  grow(p);
  return p;
}
void* memalign(size_t alignment, size_t n) {
  void* p = __libc_memalign(alignment, n);
  grow(p);
  return p;
}
}

namespace {
constexpr int kSize = 16 * 1024 * 1024;

const QByteArray& input() {
  static const QByteArray data = [] {
    QByteArray d(kSize, '\0');
    // The fixed seed gives the same bytes in every run, so results can be compared.
    std::mt19937 random(7);
    for (char& c : d) c = static_cast<char>(random());
    return d;
  }();
  return data;
}
const std::string& base64Text() {
  static const std::string text =
      base64_encode(reinterpret_cast<const unsigned char*>(input().constData()), static_cast<unsigned int>(kSize));
  return text;
}
const std::string& hexText() {
  static const std::string text = input().toHex().toUpper().toStdString();
  return text;
}

// Runs one measured operation per iteration and reports its peak heap over the input size.
template <typename Op>
void measure(benchmark::State& state, Op op) {
  // Builds the three static texts now; otherwise the first run to use one would carry its
  // construction in both time and peak.
  input();
  base64Text();
  hexText();
  long long worst = 0;
  for (auto _ : state) {
    // The baseline holds the inputs and whatever else is already allocated, so only the growth
    // during op counts.
    const long long before = inUse.load();
    peak = before;
    op();
    worst = std::max(worst, peak.load() - before);
  }
  // Throughput is counted in binary octets, also for the decoders, whose input text is longer.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSize);
  state.counters["peak_MiB"] = static_cast<double>(worst) / (1024.0 * 1024.0);
  // A worst growth of 33554432 bytes shows as 32 in peak_MiB and 2 in peak_copies.
  state.counters["peak_copies"] = static_cast<double>(worst) / kSize;
}

void Base64Encode_Vorn(benchmark::State& s) {
  measure(s, [] {
    benchmark::DoNotOptimize(
        base64_encode(reinterpret_cast<const unsigned char*>(input().constData()), static_cast<unsigned int>(kSize)));
  });
}
void Base64Encode_OpenSSL(benchmark::State& s) {
  measure(s, [] {
    // Four characters per started group of three octets, plus the closing NUL: 4 * 5592406 + 1 =
    // 22369625 bytes. This malloc is the counted one, so the output buffer is part of the peak.
    auto* out = static_cast<unsigned char*>(malloc(4 * ((kSize + 2) / 3) + 1));
    benchmark::DoNotOptimize(EVP_EncodeBlock(out, reinterpret_cast<const unsigned char*>(input().constData()), kSize));
    free(out);
  });
}
void Base64Decode_Vorn(benchmark::State& s) {
  measure(s, [] { benchmark::DoNotOptimize(base64_decode(base64Text())); });
}
void Base64Decode_OpenSSL(benchmark::State& s) {
  measure(s, [] {
    const std::string& text = base64Text();
    // EVP_DecodeBlock writes three octets for every four characters and doesn't take off those
    // that stand for padding, so the buffer must hold the full groups.
    auto* out = static_cast<unsigned char*>(malloc(3 * (text.size() / 4) + 3));
    benchmark::DoNotOptimize(EVP_DecodeBlock(out, reinterpret_cast<const unsigned char*>(text.data()),
                                             static_cast<int>(text.size())));
    free(out);
  });
}
void HexEncode_Vorn(benchmark::State& s) {
  measure(s, [] {
    char* out = nullptr;
    // The cast drops const from the shared input; a write through it would change the data of
    // every later benchmark.
    bin_to_strhex(reinterpret_cast<unsigned char*>(const_cast<char*>(input().constData())),
                  static_cast<unsigned int>(kSize), &out);
    benchmark::DoNotOptimize(out);
    free(out);
  });
}
void HexEncode_OpenSSL(benchmark::State& s) {
  measure(s, [] {
    auto* out = static_cast<char*>(malloc(2 * kSize + 1));
    size_t length = 0;
    // A separator of '\0' asks for digits with nothing between them, hence two characters per
    // octet and one NUL.
    OPENSSL_buf2hexstr_ex(out, 2 * kSize + 1, &length, reinterpret_cast<const unsigned char*>(input().constData()),
                          kSize, '\0');
    benchmark::DoNotOptimize(out);
    free(out);
  });
}
void HexDecode_Vorn(benchmark::State& s) {
  measure(s, [] {
    char* out = nullptr;
    int count = 0;
    hexStringToByteArray(hexText(), &out, &count);
    benchmark::DoNotOptimize(out);
    free(out);
  });
}
void HexDecode_OpenSSL(benchmark::State& s) {
  measure(s, [] {
    auto* out = static_cast<unsigned char*>(malloc(kSize));
    size_t length = 0;
    OPENSSL_hexstr2buf_ex(out, kSize, &length, hexText().c_str(), '\0');
    benchmark::DoNotOptimize(out);
    free(out);
  });
}
void OctetStringDer_Vorn(benchmark::State& s) {
  measure(s, [] { benchmark::DoNotOptimize(vorn::asn1::encodeOctetString(input())); });
}
// The whole road of DER text: encode, then back to octets where it is hashed or signed.
void OctetStringDerToOctets_Vorn(benchmark::State& s) {
  measure(s, [] {
    // QString holds two bytes per character, so hex text costs four bytes per octet here; the
    // std::string made below adds two more while der is still alive.
    const QString der = vorn::asn1::encodeOctetString(input());
    char* out = nullptr;
    int count = 0;
    hexStringToByteArray(der.toStdString(), &out, &count);
    benchmark::DoNotOptimize(out);
    free(out);
  });
}
void OctetStringDer_OpenSSL(benchmark::State& s) {
  measure(s, [] {
    const vorn::openssl::Asn1OctetStringPtr octets(ASN1_OCTET_STRING_new());
    // Copies the input into the ASN.1 object, so this peak includes that copy as well as the
    // encoding.
    ASN1_OCTET_STRING_set(octets.get(), reinterpret_cast<const unsigned char*>(input().constData()), kSize);
    unsigned char* der = nullptr;
    // With der null, i2d allocates the output itself and stores it there; encoded then takes
    // ownership.
    benchmark::DoNotOptimize(i2d_ASN1_OCTET_STRING(octets.get(), &der));
    const vorn::openssl::MemoryPtr<unsigned char> encoded(der);
  });
}
}  // namespace

// Each OpenSSL routine is registered after its counterpart, so the pairs stand together in the
// report.
BENCHMARK(Base64Encode_Vorn)->Unit(benchmark::kMillisecond);
BENCHMARK(Base64Encode_OpenSSL)->Unit(benchmark::kMillisecond);
BENCHMARK(Base64Decode_Vorn)->Unit(benchmark::kMillisecond);
BENCHMARK(Base64Decode_OpenSSL)->Unit(benchmark::kMillisecond);
BENCHMARK(HexEncode_Vorn)->Unit(benchmark::kMillisecond);
BENCHMARK(HexEncode_OpenSSL)->Unit(benchmark::kMillisecond);
BENCHMARK(HexDecode_Vorn)->Unit(benchmark::kMillisecond);
BENCHMARK(HexDecode_OpenSSL)->Unit(benchmark::kMillisecond);
BENCHMARK(OctetStringDer_Vorn)->Unit(benchmark::kMillisecond);
BENCHMARK(OctetStringDerToOctets_Vorn)->Unit(benchmark::kMillisecond);
BENCHMARK(OctetStringDer_OpenSSL)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  el::Configurations conf;
  conf.setToDefault();
  // Log lines written during a run would add to both its time and its heap.
  conf.setGlobally(el::ConfigurationType::Enabled, "false");
  el::Loggers::reconfigureAllLoggers(conf);
  benchmark::Initialize(&argc, argv);
  // Initialize has removed the flags it knows, so whatever is left is a mistake and ends the
  // program with 1.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
