// Driver lifecycle of one SignerContext: load, initialise on a worker with a time-out, session,
// login, logout, end session, finalize, unload.
#include <dlfcn.h>
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "vorn-commons.h"
#include "vorn-log.h"
#include "vorn-pkcs11-driver.h"

namespace {

// Loads a PKCS#11 driver, brings it up, runs a session and takes everything down again, keeping
// the state in the handles and flags of a SignerContext. The order is load, initialise, open
// session, log in, then log out, end session, finalize and unload; releaseTokenSide covers the
// last three for whatever is still open. Initialisation, slot listing and token queries have
// worker forms that copy their input under the task's mutex and hold their own loader reference.
// While such a worker is marked as running, driverUsable keeps the session calls out of the
// driver.
constexpr int kInitializeTimeoutSeconds = 5;
constexpr CK_RV kCannotLoadDriver = vorn::xvsigner::pkcs11::ERROR_CANNOT_LOAD_DRIVER;

// Libraries with a worker inside them (an initialisation that may outlive its request). The
// worker holds a loader reference of its own meanwhile, so the code stays mapped.
std::mutex runningInitializationsMutex;
// A multiset because dlopen gives the same handle for a library that is already loaded. With two
// workers on one handle, the end of the first must leave the mark of the second in place.
std::multiset<void*> runningInitializations;  // one entry per worker

void markInitializationRunning(void* handle) {
  std::lock_guard<std::mutex> lock(runningInitializationsMutex);
  runningInitializations.insert(handle);
}

void markInitializationEnded(void* handle) {
  std::lock_guard<std::mutex> lock(runningInitializationsMutex);
  const auto entry = runningInitializations.find(handle);
  // Erases by iterator, which removes one entry; erasing by value would drop the marks of all
  // workers on this handle.
  if (entry != runningInitializations.end()) runningInitializations.erase(entry);
}

// What the worker copies from the context before it calls into the driver.
struct InitializationWork {
  std::string library;
  CK_FUNCTION_LIST_PTR functionList = nullptr;
  void* libraryHandle = nullptr;
  void* ownReference = nullptr;  // the worker's own loader reference of the library
};

// A driver that was already initialised in this process is just as usable, so that answer counts
// as success.
bool isInitializationSuccess(CK_RV rv) { return rv == CKR_OK || rv == CKR_CRYPTOKI_ALREADY_INITIALIZED; }

// A context may call into its driver: loaded, and no worker of a timed-out initialisation inside it.
bool driverUsable(const SignerContext* context) {
  return context->functionList != nullptr && !isDriverInitializationRunning(context->libraryHandle);
}

}  // namespace

// The answer holds only for the moment of the call, since the mutex is released on return. A null
// handle is never marked.
bool isDriverInitializationRunning(void* libraryHandle) {
  if (libraryHandle == nullptr) return false;
  std::lock_guard<std::mutex> lock(runningInitializationsMutex);
  return runningInitializations.count(libraryHandle) != 0;
}

namespace vorn::xvsigner::pkcs11 {

// Takes down what is open, in the order the driver needs: the session, then the library's state,
// then the code itself. If a worker is still inside the driver, endSession and finalize decline,
// and the unload only gives up this context's own reference. The result is that of the unload;
// failures of the first two steps do not stop it.
CK_RV releaseTokenSide(SignerContext* context) {
  if (context->sessionOpen) endSession(context);
  if (context->finalizePending) finalize(context);
  if (context->libraryHandle == nullptr) return ERROR_NOTHING_LOADED;
  return unloadPKCS11LibraryDynamically(context);
}

SignerContext::~SignerContext() {
  // Skipped when nothing is held, which avoids the error line that unloading an unloaded context
  // would write.
  if (sessionOpen || finalizePending || libraryHandle != nullptr) releaseTokenSide(this);
  // OPENSSL_cleanse is a wipe the compiler does not remove. It has to come before clear(), after
  // which size() is 0 and there would be nothing left to overwrite.
  if (!pin.empty()) OPENSSL_cleanse(&pin[0], pin.size());
  pin.clear();
}

}  // namespace vorn::xvsigner::pkcs11

// On success both libraryHandle and functionList are set; on failure of either step neither is
// left pointing into a library.
CK_RV loadPKCS11LibraryDynamically(SignerContext* context) {
  const QByteArray path = context->driverPath.toUtf8();
  VORN_LOG(INFO, PKCS11) << "Loading library " << path.constData();
  // An empty path would hand the program itself to the loader.
  if (path.isEmpty()) {
    VORN_LOG(ERROR, PKCS11) << "Cannot Load Driver at path" << path.constData();
    return kCannotLoadDriver;
  }
  // RTLD_NOW resolves all symbols here, so a driver with a missing dependency fails at this call
  // and not in the middle of a signature.
  void* handle = dlopen(path.constData(), RTLD_NOW);
  if (handle == nullptr) {
    VORN_LOG(ERROR, PKCS11) << "Cannot Load Driver at path" << path.constData();
    return kCannotLoadDriver;
  }
  // Stored before the function table is fetched, so that the failure path below can close the
  // library through the ordinary unload.
  context->libraryHandle = handle;
  auto getFunctionList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
  CK_FUNCTION_LIST_PTR functionList = nullptr;
  if (getFunctionList == nullptr || getFunctionList(&functionList) != CKR_OK || functionList == nullptr) {
    VORN_LOG(ERROR, PKCS11) << "No usable function table in " << path.constData();
    unloadPKCS11LibraryDynamically(context);
    return kCannotLoadDriver;
  }
  context->functionList = functionList;
  return CKR_OK;
}

// Gives up the context's loader reference and resets the fields that refer to the library. It
// makes no call into the driver: session and library state must be closed beforehand, as
// releaseTokenSide does. A second call finds a null handle and returns ERROR_NOTHING_LOADED.
CK_RV unloadPKCS11LibraryDynamically(SignerContext* context) {
  VORN_LOG(INFO, PKCS11) << "Trying to unload pkcs11 library " << context->library;
  if (context->libraryHandle == nullptr) {
    VORN_LOG(ERROR, PKCS11) << "Cannot unload not loaded pkcs11 library " << context->library;
    return vorn::xvsigner::pkcs11::ERROR_NOTHING_LOADED;
  }
  // A worker of a timed-out initialisation keeps its own reference: the code stays mapped for it.
  dlclose(context->libraryHandle);
  context->libraryHandle = nullptr;
  // The table lies inside the library, so the pointer may dangle once the reference is gone. Null
  // also makes driverUsable answer false from here on.
  context->functionList = nullptr;
  context->sessionOpen = false;
  context->finalizePending = false;
  VORN_LOG(INFO, PKCS11) << "Unloaded pkcs11 library " << context->library;
  return CKR_OK;
}

namespace {

// Under the task's mutex: a loader reference of the worker's own on the object that holds the
// driver's code, and the running mark, so that neither is lost under the worker.
void holdDriverForWorker(InitializationWork* work) {
  // Looks up which loaded object contains C_Initialize, since the table may point into a different
  // object than the one that was opened.
  Dl_info info{};
  if (work->functionList != nullptr && dladdr(reinterpret_cast<void*>(work->functionList->C_Initialize), &info) != 0 &&
      info.dli_fname != nullptr) {
    // RTLD_NOLOAD adds a reference to an object that is already mapped and never loads a new one.
    // A null result means that the worker has no hold and must not call the driver.
    work->ownReference = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
  }
  // Mark and reference go together: releaseDriverOfWorker removes the mark only when there is a
  // reference.
  if (work->ownReference != nullptr) markInitializationRunning(work->libraryHandle);
}

// Undoes holdDriverForWorker once; a repeated call finds ownReference null and does nothing.
void releaseDriverOfWorker(InitializationWork* work) {
  if (work->ownReference == nullptr) return;
  // The mark goes before the reference. After the last dlclose the loader may reuse the handle
  // value for another library, which would then look as if a worker were inside it.
  markInitializationEnded(work->libraryHandle);
  dlclose(work->ownReference);
  work->ownReference = nullptr;
}

// Must run while the context is known to be alive, that is, from inside withTaskArgument.
// Afterwards the worker uses only its copy, because the request may give up and destroy the
// context at any time.
void copyForWorker(SignerContext* context, InitializationWork* work) {
  work->library = context->library;
  work->functionList = context->functionList;
  work->libraryHandle = context->libraryHandle;
  holdDriverForWorker(work);
}

}  // namespace

// Worker body for C_Initialize. It copies its input, calls the driver without holding the task's
// mutex, and then tries to deliver the outcome. If the request is still waiting, it takes over the
// initialised driver; if it has given up, the worker cleans up on its own. The context is touched
// only inside the two callbacks.
void* asyncInitializePKCS11(void* arg) {
  auto* task = static_cast<vorn::thread::AsyncTask*>(arg);
  InitializationWork work;
  // Copy under the task's mutex; after a give-up the context may be gone and nothing is started.
  const bool started = vorn::thread::withTaskArgument(
      task, [&work](void* a) { copyForWorker(static_cast<SignerContext*>(a), &work); });
  if (!started) return nullptr;
  // Without its own reference the code could be unmapped during the call, so the driver is not
  // entered and the request is told that initialisation failed.
  if (work.ownReference == nullptr) {
    VORN_LOG(ERROR, PKCS11) << "Cannot async initialize pkcs11 context for " << work.library << " with code "
               << CKR_GENERAL_ERROR;
    vorn::thread::completeTask(task, [](void* a) { static_cast<SignerContext*>(a)->initialized = false; });
    return nullptr;
  }

  const CK_RV rv = work.functionList->C_Initialize(nullptr);
  const bool success = isInitializationSuccess(rv);
  if (success) {
    VORN_LOG(INFO, PKCS11) << "Successfully async initialized pkcs11 context for " << work.library;
  } else {
    VORN_LOG(ERROR, PKCS11) << "Cannot async initialize pkcs11 context for " << work.library << " with code " << rv;
  }
  // Delivered: the request goes on with the driver; the worker is out of it and lets go here.
  const bool delivered = vorn::thread::completeTask(task, [success, &work](void* a) {
    static_cast<SignerContext*>(a)->initialized = success;
    releaseDriverOfWorker(&work);
  });
  if (delivered) return nullptr;

  // The request gave up and made no call into the driver meanwhile: leave it as it was found.
  if (rv == CKR_OK) work.functionList->C_Finalize(nullptr);
  VORN_LOG(INFO, PKCS11) << "Late initialisation of " << work.library << " ended with code " << rv
            << "; the driver is released";
  releaseDriverOfWorker(&work);
  return nullptr;
}

// Asks for the count, then for the IDs; CK_TRUE limits both to slots with a token present. If
// tokens are removed in between, the list shrinks to the second count: 2 announced and 1 delivered
// leaves one ID. If the second call fails, for instance because a token was added, the list is
// empty and the error is returned.
CK_RV listSlotsWithToken(CK_FUNCTION_LIST_PTR functions, std::vector<CK_SLOT_ID>* ids) {
  ids->clear();
  CK_ULONG count = 0;
  CK_RV rv = functions->C_GetSlotList(CK_TRUE, nullptr, &count);
  if (rv != CKR_OK || count == 0) return rv;
  ids->resize(count);
  rv = functions->C_GetSlotList(CK_TRUE, ids->data(), &count);
  ids->resize(rv == CKR_OK ? count : 0);
  return rv;
}

// Worker body that lists the tokens of an already initialised driver. The cards are collected in a
// local vector and reach the caller's list only on delivery, so a request that gave up never sees
// its list change.
void* asyncListSlotsAfterLoadingLibrary(void* arg) {
  auto* task = static_cast<vorn::thread::AsyncTask*>(arg);
  InitializationWork work;
  QString driverPath;
  const bool started = vorn::thread::withTaskArgument(task, [&](void* a) {
    SignerContext* context = static_cast<SlotListingTask*>(a)->context;
    driverPath = context->driverPath;
    copyForWorker(context, &work);
  });
  if (!started) return nullptr;
  std::vector<PKCS11Card> found;
  // Stays the result when the worker got no reference and so made no driver call.
  CK_RV rv = CKR_CRYPTOKI_NOT_INITIALIZED;
  if (work.ownReference != nullptr) {
    std::vector<CK_SLOT_ID> ids;
    rv = listSlotsWithToken(work.functionList, &ids);
    // The result is that of the last slot's queries.
    for (std::size_t i = 0; i < ids.size(); ++i) {
      CK_SLOT_INFO slot{};
      CK_TOKEN_INFO token{};
      rv = work.functionList->C_GetSlotInfo(ids[i], &slot);
      if (rv == CKR_OK) rv = work.functionList->C_GetTokenInfo(ids[i], &token);
      // A slot that fails is left out and the loop goes on. With three slots, a failure of the
      // second gives two cards and CKR_OK; a failure of the third gives two cards and its error
      // code.
      if (rv != CKR_OK) continue;
      PKCS11Card card;
      // PKCS#11 pads these fields with blanks and does not end them with a NUL, hence the explicit
      // sizes. The padding stays in the text.
      card.cardType.assign(reinterpret_cast<const char*>(slot.slotDescription), sizeof slot.slotDescription);
      card.label.assign(reinterpret_cast<const char*>(token.label), sizeof token.label);
      card.driverPath = driverPath;
      card.driver = work.library;
      card.slotId = static_cast<int>(ids[i]);
      found.push_back(card);
    }
  }
  const bool delivered = vorn::thread::completeTask(task, [&](void* a) {
    auto* listing = static_cast<SlotListingTask*>(a);
    // Appends, so one list can gather the tokens of several drivers.
    listing->slotList->insert(listing->slotList->end(), found.begin(), found.end());
    listing->result = rv;
    releaseDriverOfWorker(&work);
  });
  // Nobody waits any more, so only the hold is dropped. There is no C_Finalize, because this
  // worker did not initialise the driver.
  if (!delivered) releaseDriverOfWorker(&work);
  return nullptr;
}

void asyncListSlotsAfterLoadingLibraryTimeout(void* arg) {
  auto* task = static_cast<vorn::thread::AsyncTask*>(arg);
  VORN_LOG(INFO, PKCS11) << "Timeout - Cannot list slots in the pkcs11 library "
            << static_cast<SlotListingTask*>(task->arg)->context->library;
}

// Worker body that reads one token's info. The slot number is copied with the driver data, and the
// answer is written back only on delivery. The result is set in either case, but tokenInfo only on
// CKR_OK, so after a failure the caller's structure keeps its earlier content.
void* asyncGetTokenInfo(void* arg) {
  auto* task = static_cast<vorn::thread::AsyncTask*>(arg);
  InitializationWork work;
  CK_SLOT_ID slot = 0;
  const bool started = vorn::thread::withTaskArgument(task, [&](void* a) {
    auto* query = static_cast<TokenInfoTask*>(a);
    slot = query->slotId;
    copyForWorker(query->context, &work);
  });
  if (!started) return nullptr;
  CK_TOKEN_INFO info{};
  const CK_RV rv =
      work.ownReference != nullptr ? work.functionList->C_GetTokenInfo(slot, &info) : CKR_CRYPTOKI_NOT_INITIALIZED;
  const bool delivered = vorn::thread::completeTask(task, [&](void* a) {
    auto* query = static_cast<TokenInfoTask*>(a);
    if (rv == CKR_OK) *query->tokenInfo = info;
    query->result = rv;
    releaseDriverOfWorker(&work);
  });
  if (!delivered) releaseDriverOfWorker(&work);
  return nullptr;
}

void asyncGetTokenInfoTimeout(void* arg) {
  auto* task = static_cast<vorn::thread::AsyncTask*>(arg);
  auto* query = static_cast<TokenInfoTask*>(task->arg);
  VORN_LOG(INFO, PKCS11) << "Timeout - Cannot retrieve TokenInfo for " << query->context->library << " at slot "
            << query->slotId;
}

void asyncInitializePKCS11Timeout(void* arg) {
  auto* task = static_cast<vorn::thread::AsyncTask*>(arg);
  auto* context = static_cast<SignerContext*>(task->arg);  // the waiter's own context, still alive
  VORN_LOG(INFO, PKCS11) << "Timeout - Cannot initialize pkcs11 library " << context->library;
  context->initialized = false;
}

// Returns CKR_OK on every path; callers learn the outcome from context->initialized. The driver
// call runs on a worker and is waited for at most kInitializeTimeoutSeconds.
CK_RV initializePKCS11AfterLoadingLibrary(SignerContext* context) {
  VORN_LOG(INFO, PKCS11) << "Initializing pkcs11 context for " << context->library;
  // Reset first, so that the early returns below do not leave a true value from a previous
  // attempt.
  context->initialized = false;
  if (context->functionList == nullptr) {
    VORN_LOG(ERROR, PKCS11) << "Cannot async initialize pkcs11 context for " << context->library << " with code "
               << CKR_CRYPTOKI_NOT_INITIALIZED;
    return CKR_OK;
  }
  if (isDriverInitializationRunning(context->libraryHandle)) {
    // An earlier request's initialisation is still inside the driver: no second one.
    VORN_LOG(ERROR, PKCS11) << "An earlier initialisation of " << context->library << " is still running";
    VORN_LOG(INFO, PKCS11) << "Timeout - Cannot initialize pkcs11 library " << context->library;
    return CKR_OK;
  }
  const int result = vorn::thread::executeMethodWithTimeout(asyncInitializePKCS11, context, kInitializeTimeoutSeconds,
                                                            asyncInitializePKCS11Timeout);
  if (result == 0) {
    // From here this context owes the driver a finalize, which releaseTokenSide pays.
    context->finalizePending = context->initialized;
  } else {
    context->initialized = false;  // a late worker finalizes and lets go of the driver itself
  }
  return CKR_OK;
}

// Opens a read-write session and then queries it for the log. The return value is that of the
// query, so an error may come back with sessionOpen already set; the session then still has to be
// closed.
CK_RV openSessionOnProvidedSlotOfSmartCard(SignerContext* context) {
  VORN_LOG(INFO, PKCS11) << "Starting session on PKCS11 device";
  CK_RV rv = CKR_CRYPTOKI_NOT_INITIALIZED;
  if (context->initialized && driverUsable(context)) {
    rv = context->functionList->C_OpenSession(static_cast<CK_SLOT_ID>(context->slotId),
                                              CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                              &context->session);
  }
  if (rv != CKR_OK) {
    VORN_LOG(ERROR, PKCS11) << "Cannot start session on PKCS11 device due to code " << rv;
    return rv;
  }
  context->sessionOpen = true;
  VORN_LOG(INFO, PKCS11) << "Started session on PKCS11 device successfully";
  CK_SESSION_INFO info{};
  rv = context->functionList->C_GetSessionInfo(context->session, &info);
  VORN_LOG(INFO, PKCS11) << "Session Info RV: " << rv;
  VORN_LOG(INFO, PKCS11) << "Session ID: " << context->session;
  VORN_LOG(INFO, PKCS11) << "Session flags: " << info.flags;
  VORN_LOG(INFO, PKCS11) << "Session slot ID: " << info.slotID;
  VORN_LOG(INFO, PKCS11) << "Session state: " << info.state;
  VORN_LOG(INFO, PKCS11) << "Session ul device error: " << info.ulDeviceError;
  return rv;
}

// Logs in as the normal user on the open session. A user who is already logged in counts as
// success. Codes other than the three PIN errors are returned without a line of their own.
CK_RV loginToSmartCardAfterStartingSessionOnSlot(SignerContext* context) {
  if (!context->sessionOpen || !driverUsable(context)) return CKR_SESSION_HANDLE_INVALID;
  // Counts up to the first NUL, so trailing NULs inside the string are not sent as part of the
  // PIN: "1234" followed by two NULs gives 4, where size() would give 6.
  const std::size_t length = std::strlen(context->pin.c_str());
  const CK_RV rv = context->functionList->C_Login(
      context->session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(context->pin.data())),
      static_cast<CK_ULONG>(length));
  switch (rv) {
    case CKR_OK:
    case CKR_USER_ALREADY_LOGGED_IN:
      VORN_LOG(INFO, PKCS11) << "Successfully logged in to the smart card";
      return CKR_OK;
    case CKR_PIN_LOCKED:
      VORN_LOG(ERROR, PKCS11) << "Provided PIN is locked";
      return rv;
    case CKR_PIN_EXPIRED:
      VORN_LOG(ERROR, PKCS11) << "Provided PIN is expired";
      return rv;
    case CKR_PIN_INCORRECT:
      VORN_LOG(ERROR, PKCS11) << "Provided PIN is incorrect";
      return rv;
    default:
      return rv;
  }
}

CK_RV logout(SignerContext* context) {
  if (context->session == 0) {
    VORN_LOG(ERROR, PKCS11) << "No session handle is provided to logout";
    return CKR_SESSION_HANDLE_INVALID;
  }
  if (!context->sessionOpen || !driverUsable(context)) return CKR_SESSION_HANDLE_INVALID;
  const CK_RV rv = context->functionList->C_Logout(context->session);
  if (rv == CKR_OK) {
    VORN_LOG(INFO, PKCS11) << "Successfully logged out from the smart card";
  } else if (rv != CKR_USER_NOT_LOGGED_IN) {
    VORN_LOG(ERROR, PKCS11) << "Cannot log out from the smart card due to code " << rv;
  }
  return rv;
}

// Closes the session of this context. The session value itself is kept for the log line, so
// sessionOpen, not the handle, tells whether there is a session.
CK_RV endSession(SignerContext* context) {
  if (context->session == 0) {
    VORN_LOG(ERROR, PKCS11) << "No session handle is provided to logout";
    return CKR_SESSION_HANDLE_INVALID;
  }
  if (!context->sessionOpen || !driverUsable(context)) return CKR_SESSION_HANDLE_INVALID;
  context->sessionOpen = false;  // no second attempt: finalize closes whatever is left
  const CK_RV rv = context->functionList->C_CloseSession(context->session);
  if (rv == CKR_OK) {
    VORN_LOG(INFO, PKCS11) << "Successfully ended the session on the smart card";
  } else {
    VORN_LOG(ERROR, PKCS11) << "Cannot end session with ID " << context->session << " due to error code " << rv;
  }
  return rv;
}

// Ends the driver's state for the whole process, not just for this context's session. While a
// worker is inside, nothing is called and finalizePending keeps its value.
CK_RV finalize(SignerContext* context) {
  if (context->functionList == nullptr) return kCannotLoadDriver;
  if (!driverUsable(context)) {
    // Its initialisation still runs on a worker, which finalizes it when it ends.
    VORN_LOG(INFO, PKCS11) << "Not finalizing " << context->library << " while its initialisation is still running";
    return CKR_CRYPTOKI_NOT_INITIALIZED;
  }
  // Both flags are cleared before the call, so a failing C_Finalize is not tried again by
  // releaseTokenSide.
  context->finalizePending = false;
  context->sessionOpen = false;  // C_Finalize closes every session of the application
  return context->functionList->C_Finalize(nullptr);
}

void checkReturnValue(CK_RV rv, const char* what) {
  if (rv != CKR_OK) VORN_LOG(ERROR, PKCS11) << "Error at " << what << " with code " << rv;
}

// Ends at the first NUL or after count bytes, whichever comes first: the bytes A, B, 0, C with
// count 4 give "AB".
std::string CKBYTEtoString(CK_BYTE* bytes, int count) {
  std::string text;
  for (int i = 0; i < count && bytes[i] != 0; ++i) text.push_back(static_cast<char>(bytes[i]));
  return text;
}

// The caller owns the copy and frees it with delete[]. A count of zero or less still gives a valid
// pointer, to one byte that is not initialised.
unsigned char* CKBYTEToUnsignedCharArray(CK_BYTE* bytes, int count) {
  auto* copy = new unsigned char[count > 0 ? count : 1];
  if (count > 0) std::memcpy(copy, bytes, static_cast<std::size_t>(count));
  return copy;
}

CK_BYTE* unsignedCharArrayToCKByte(unsigned char* bytes, int count) {
  auto* copy = new CK_BYTE[count > 0 ? count : 1];
  if (count > 0) std::memcpy(copy, bytes, static_cast<std::size_t>(count));
  return copy;
}

// Unlike CKBYTEtoString, takes exactly count characters, including blanks and NULs, which suits
// padded fields of fixed size.
std::string CKUTF8CHARtoString(CK_UTF8CHAR* chars, int count) {
  if (count < 1) return std::string();
  return std::string(reinterpret_cast<const char*>(chars), static_cast<std::size_t>(count));
}

// The buffer comes from malloc, so the caller frees it with free, not delete[]. It carries no
// closing NUL, so the length has to travel separately. The result is null when memory runs out.
CK_UTF8CHAR* String_To_CK_UTF8CHAR(const std::string& text) {
  auto* buffer = static_cast<CK_UTF8CHAR*>(std::malloc(text.size() > 0 ? text.size() : 1));
  if (buffer != nullptr && !text.empty()) std::memcpy(buffer, text.data(), text.size());
  return buffer;
}

std::string charToString2(unsigned char c) { return std::string(1, static_cast<char>(c)); }
