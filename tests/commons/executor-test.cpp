/*
 * Drives executeMethodWithTimeout with workers that finish at once, finish after the limit, or
 * record the thread they ran on, and checks the return code, the timeout handler, the log and
 * thread reuse. A worker is handed an AsyncTask and reaches the caller's data through completeTask
 * or withTaskArgument, because that data may be freed once the call has timed out. The
 * expectations rest on real elapsed time, so the sleeps and limits must be changed together.
 */
#include <easylogging++.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <set>
#include <thread>

#include "test-log.h"
#include "vorn-commons.h"

namespace {

struct CallerData {
  int result = 0;
  int timeoutCalls = 0;
};

// Atomic because the worker adds to it while the test thread polls it. The timeout test expects
// exactly 1, so a second test using completeLate would upset that count.
std::atomic<int> lateWorkersDone{0};

void* completeAtOnce(void* taskPtr) {
  auto* task = static_cast<vorn::thread::AsyncTask*>(taskPtr);
  vorn::thread::completeTask(task, [](void* arg) { static_cast<CallerData*>(arg)->result = 42; });
  return nullptr;
}

// Sleeps 1500 ms against the test's limit of 1 s, so completeTask comes about 500 ms after the
// caller has gone.
void* completeLate(void* taskPtr) {
  auto* task = static_cast<vorn::thread::AsyncTask*>(taskPtr);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const bool stored =
      vorn::thread::completeTask(task, [](void* arg) { static_cast<CallerData*>(arg)->result = 99; });
  EXPECT_FALSE(stored);  // the waiter gave up: the result is dropped
  ++lateWorkersDone;
  return nullptr;
}

void countTimeout(void* taskPtr) {
  auto* task = static_cast<vorn::thread::AsyncTask*>(taskPtr);
  auto* data = static_cast<CallerData*>(task->arg);
  data->timeoutCalls++;
  data->result = -1;
}

TEST(Executor, CompletedCallReturnsZeroWithoutTimeoutHandler) {
  CallerData data;
  const int limit = 5;
  const auto mark = vorn::test::logMark();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(vorn::thread::executeMethodWithTimeout(completeAtOnce, &data, limit, countTimeout), 0);
  // Well under the 5 s limit: the call returns on completion and does not sit out its limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(data.result, 42);
  EXPECT_EQ(data.timeoutCalls, 0);
  const std::string log = vorn::test::logSince(mark);
  for (const char* line : {"vorn: Creating async task", "vorn: started async task", "vorn: async task result: 0",
                           "vorn: Completed executing async task"})
    EXPECT_NE(log.find(line), std::string::npos) << line;
}

TEST(Executor, TimeOutCallsHandlerOnceAndLateResultIsDropped) {
  {
    // The caller's data goes away right after the call, as a request's context does.
    auto data = std::make_unique<CallerData>();
    const int limit = 1;
    // If std::hex stayed in force, ETIMEDOUT, 110 on Linux, would be logged as 6e and the search
    // for the decimal text below would fail.
    LOG(INFO) << "a line that leaves " << std::hex << "hexadecimal set";
    const auto mark = vorn::test::logMark();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(vorn::thread::executeMethodWithTimeout(completeLate, data.get(), limit, countTimeout), ETIMEDOUT);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(900));
    // Below the worker's 1500 ms, so the caller cannot have waited for the worker to finish.
    EXPECT_LT(waited, std::chrono::milliseconds(1450));
    EXPECT_EQ(data->timeoutCalls, 1);
    EXPECT_EQ(data->result, -1);
    EXPECT_NE(vorn::test::logSince(mark).find("vorn: async task result: " + std::to_string(ETIMEDOUT) + "\n"),
              std::string::npos);
  }
  // The worker finishes later without touching the freed data (ASan would catch it).
  for (int i = 0; i < 50 && lateWorkersDone.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(lateWorkersDone.load(), 1);
}

struct ThreadData {
  pthread_t thread{};
  int sleepMs = 0;
};

void* recordThread(void* taskPtr) {
  auto* task = static_cast<vorn::thread::AsyncTask*>(taskPtr);
  int sleepMs = 0;
  // Copies the delay out first, so the sleep that may outlast the caller does not need the
  // caller's data.
  vorn::thread::withTaskArgument(task, [&](void* arg) { sleepMs = static_cast<ThreadData*>(arg)->sleepMs; });
  if (sleepMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
  const pthread_t self = pthread_self();
  vorn::thread::completeTask(task, [self](void* arg) { static_cast<ThreadData*>(arg)->thread = self; });
  return nullptr;
}

TEST(Executor, CallsOneAfterAnotherShareOneWorkerThread) {
  std::set<pthread_t> threads;
  for (int i = 0; i < 5; ++i) {
    ThreadData data;
    ASSERT_EQ(vorn::thread::executeMethodWithTimeout(recordThread, &data, 5, nullptr), 0);
    EXPECT_FALSE(pthread_equal(data.thread, pthread_self()));
    threads.insert(data.thread);
  }
  EXPECT_EQ(threads.size(), 1u);
}

TEST(Executor, ACallWhileTheWorkerIsStillBusyGetsAnotherThreadInTime) {
  auto late = std::make_unique<ThreadData>();
  late->sleepMs = 1500;
  EXPECT_EQ(vorn::thread::executeMethodWithTimeout(recordThread, late.get(), 1, nullptr), ETIMEDOUT);
  late.reset();  // the late worker must not touch it
  ThreadData next;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(vorn::thread::executeMethodWithTimeout(recordThread, &next, 5, nullptr), 0);
  // The late worker still has about 500 ms to sleep, so a call queued behind it would take longer
  // than 400 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
  std::this_thread::sleep_for(std::chrono::milliseconds(800));  // the late one finishes and ends
  ThreadData after;
  EXPECT_EQ(vorn::thread::executeMethodWithTimeout(recordThread, &after, 5, nullptr), 0);
  // Reuse falls to the thread that served the second call, not to the one that overran its limit.
  EXPECT_TRUE(pthread_equal(after.thread, next.thread));
}

}  // namespace
