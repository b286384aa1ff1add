// "signPKCS1Padding1.5" through the service against the same signature made by SoftHSM2 directly (one
// load, initialise, login, sign, finalize cycle per signature), and the service's resident memory after
// 100 and after 10,000 requests. Runs on the action bench:
//   tests/support/in-pcsc-bench tests/pkcs11/in-private-usr-lib build-bench/bench-actions
// VORN_BENCH_REQUESTS overrides the 10,000; VORN_BENCH_LOG names a file for the service's log.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <p11-kit/pkcs11.h>

#include <QCryptographicHash>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "action-bench.h"
#include "bench-support.h"
#include "lean-client.h"

namespace {

using vorn::bench::median;

using Clock = std::chrono::steady_clock;

constexpr int kTimed = 200;

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The resident memory (kB) of the process whose executable lies under root.
long residentKilobytes(const std::string& root) {
  const pid_t pid = vorn::bench::servicePid(root);
  return pid > 0 ? vorn::bench::statusKiB(pid, "VmRSS:") : -1;
}

// One signature the way a caller of the driver alone makes it: load, initialise, open, login, find the
// key, sign, logout, close, finalize, unload. False on any failure.
bool driverCycle(CK_SLOT_ID slot, const std::string& keyId, const QByteArray& digestInfo) {
  void* library = dlopen(vorn::test::kSoftHsmLibrary, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return false;
  bool ok = false;
  auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(library, "C_GetFunctionList"));
  CK_FUNCTION_LIST_PTR p11 = nullptr;
  if (getList != nullptr && getList(&p11) == CKR_OK && p11->C_Initialize(nullptr) == CKR_OK) {
    CK_SESSION_HANDLE session = 0;
    if (p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) == CKR_OK) {
      std::string pin = vorn::test::kUserPin;
      if (p11->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size()) == CKR_OK) {
        CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
        CK_ATTRIBUTE find[] = {{CKA_CLASS, &keyClass, sizeof keyClass},
                               {CKA_ID, const_cast<char*>(keyId.data()), keyId.size()}};
        CK_OBJECT_HANDLE key = 0;
        CK_ULONG found = 0;
        CK_MECHANISM mechanism = {CKM_RSA_PKCS, nullptr, 0};
        unsigned char signature[512];
        CK_ULONG length = sizeof signature;
        ok = p11->C_FindObjectsInit(session, find, 2) == CKR_OK && p11->C_FindObjects(session, &key, 1, &found) == CKR_OK &&
             p11->C_FindObjectsFinal(session) == CKR_OK && found == 1 &&
             p11->C_SignInit(session, &mechanism, key) == CKR_OK &&
             p11->C_Sign(session, reinterpret_cast<CK_BYTE_PTR>(const_cast<char*>(digestInfo.data())),
                         digestInfo.size(), signature, &length) == CKR_OK &&
             length > 0;
        p11->C_Logout(session);
      }
      p11->C_CloseSession(session);
    }
    p11->C_Finalize(nullptr);
  }
  dlclose(library);
  return ok;
}

TEST(ActionsBenchmark, SignPkcs1ThroughTheServiceAgainstTheDriverAlone) {
  vorn::test::ActionBench bench;
  if (!bench.ready()) GTEST_SKIP() << bench.whyNotReady();
  vorn::test::CertSpec spec;
  spec.serial = "7001";
  spec.subject = {{"CN", "Benchmark"}};
  const int slot = vorn::test::SoftHsm::instance().addToken("Bench", {{"bench", "0E", spec}});
  const QByteArray digest = QCryptographicHash::hash("benchmark", QCryptographicHash::Sha256);
  const std::string request = R"({"action":"signPKCS1Padding1.5","transactionUUID":"T","pincode":")" +
                              std::string(vorn::test::kUserPin) +
                              R"(","certSerialNumber":"7001","library":"aetpkss1","slotId":")" +
                              std::to_string(slot) + R"(","dataBase64":")" + digest.toBase64().toStdString() + "\"}";
  const QByteArray digestInfo = QByteArray::fromHex("3031300d060960864801650304020105000420") + digest;
  // The bench's lean client: the request's frame made once (header and payload in one write: no wait for the
  // first one's ACK), the reply joined from its frames.
  const QByteArray frame =
      vorn::test::RawClient::zeroKeyFrame(0x1, QByteArray::fromStdString(request).toBase64());
  vorn::bench::LeanClient client;
  ASSERT_TRUE(client.open(vorn::test::ActionBench::origin()));
  bench.addSecret(vorn::test::kUserPin);
  const auto send = [&client, &frame]() -> std::string {
    QByteArray reply;
    if (!client.write(frame.constData(), static_cast<std::size_t>(frame.size())) || !client.readMessage(&reply)) {
      return "";
    }
    return reply.toStdString();
  };

  std::vector<double> service, driver;
  long after100 = 0;
  for (int i = 0; i < kTimed; ++i) {  // interleaved, so that the machine's load falls on both alike
    auto start = Clock::now();
    const std::string reply = send();  // from the first octet written to the reply's message whole
    service.push_back(millisecondsSince(start));
    ASSERT_NE(reply.find("\"responseCode\": \"0\""), std::string::npos) << reply;
    if (i == 0) bench.addSecret(vorn::test::replyObjects(reply).at(0).at("signature"));
    start = Clock::now();
    ASSERT_TRUE(driverCycle(static_cast<CK_SLOT_ID>(slot), "\x0E", digestInfo));
    driver.push_back(millisecondsSince(start));
    if (i == 99) after100 = residentKilobytes(bench.service().root());
  }
  const char* wanted = getenv("VORN_BENCH_REQUESTS");
  const int total = wanted != nullptr ? std::atoi(wanted) : 10000;
  const pid_t servicePid = vorn::bench::servicePid(bench.service().root());
  const double cpuBefore = vorn::bench::cpuSeconds(servicePid);
  for (int sent = kTimed; sent < total; ++sent) ASSERT_FALSE(send().empty());
  const double cpuPerRequest = (vorn::bench::cpuSeconds(servicePid) - cpuBefore) * 1000 / (total - kTimed);
  const long afterAll = residentKilobytes(bench.service().root());
  const double ratio = median(service) / median(driver);
  std::printf("signPKCS1Padding1.5, %d requests each, medians:\n", kTimed);
  std::printf("  through the service  %.2f ms\n  SoftHSM2 cycle alone %.2f ms\n  ratio                %.2f\n",
              median(service), median(driver), ratio);
  if (total > kTimed) std::printf("service CPU per request after the timed ones: %.2f ms\n", cpuPerRequest);
  std::printf("service resident memory: %ld kB after 100 requests, %ld kB after %d requests\n", after100, afterAll,
              total);
  EXPECT_TRUE(bench.leakedSecrets().empty());
  if (const char* keep = getenv("VORN_BENCH_LOG")) vorn::test::writeFile(keep, bench.log());  // for a closer look
}

}  // namespace
