/* A PKCS#11 module that forwards to a real one (SoftHSM2 unless VORN_STANDIN_TARGET names
 * another) and adds the faults the real one cannot produce. The fault is read at each call from
 * the file VORN_STANDIN_FAULT_FILE names:
 *   hang-initialize N   C_Initialize sleeps N seconds before forwarding
 *   pin-locked | pin-expired | pin-invalid | already-logged-in   C_Login answers that
 *   empty-signature     C_Sign answers CKR_OK with no octets
 *   single-attributes   C_GetAttributeValue refuses a template of more than one attribute
 *   no-label            C_GetAttributeValue gives no CKA_LABEL (CKR_ATTRIBUTE_TYPE_INVALID)
 * Every call that changes the module's state is appended to VORN_STANDIN_JOURNAL, one line each,
 * and "unload sessions=N initialized=I" when the module leaves the process. */
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* The caller receives a copy of the real module's function table in which eight entries point to
   wrappers; calls through the other entries go straight to the real module. A wrapper consults the
   fault file where it has a fault to play, forwards the call unless the fault replaces it, and,
   except for attribute reads, writes a journal line. Session count and initialised flag follow the
   real module's successful answers, and the destructor reports them at unload. */
static void* target;
static CK_FUNCTION_LIST_PTR real;
static CK_FUNCTION_LIST forwarded;
/* Held by the wrappers just for updates of the two values below, not across the forwarded call, so
   a slow driver call does not block the others here. */
static pthread_mutex_t stateMutex = PTHREAD_MUTEX_INITIALIZER;
/* Successful opens minus successful closes, set back to 0 by a successful finalize. */
static long openSessions;
static int initialized;

/* Opens, appends and closes for each line, so what was written survives a later hang or crash.
   Both numbers are passed whatever the format uses, since fprintf ignores surplus arguments.
   Without a usable path the line is dropped. */
static void journal(const char* format, long a, long b) {
  const char* path = getenv("VORN_STANDIN_JOURNAL");
  if (path == NULL || *path == 0) return;
  FILE* out = fopen(path, "a");
  if (out == NULL) return;
  fprintf(out, format, a, b);
  fputc('\n', out);
  fclose(out);
}

/* The fault's name into name (empty when none) and its number argument. */
static void readFault(char* name, size_t size, long* argument) {
  /* Both outputs are set before the first return, so a missing or unreadable file means no fault
     and argument 0. */
  name[0] = 0;
  *argument = 0;
  const char* path = getenv("VORN_STANDIN_FAULT_FILE");
  if (path == NULL || *path == 0) return;
  FILE* in = fopen(path, "r");
  if (in == NULL) return;
  char line[128] = {0};
  if (fgets(line, sizeof line, in) != NULL) {
    char word[64] = {0};
    /* The number is optional: pin-locked yields 1 and leaves the argument at 0, while
       hang-initialize 3 yields 2 and sets it to 3. */
    if (sscanf(line, "%63s %ld", word, argument) >= 1) {
      strncpy(name, word, size - 1);
      /* strncpy adds no terminator when the word fills the space. */
      name[size - 1] = 0;
    }
  }
  fclose(in);
}

/* Rereads the file each time, so a test can change the fault while the module stays loaded. The
   argument is handed over even when the name does not match. */
static int faultIs(const char* wanted, long* argument) {
  char name[64];
  long value;
  readFault(name, sizeof name, &value);
  if (argument != NULL) *argument = value;
  return strcmp(name, wanted) == 0;
}

static CK_RV standinInitialize(CK_VOID_PTR args) {
  long seconds = 0;
  /* Written before the sleep, so an initialisation still hanging shows a begin line without its
     end. */
  journal("C_Initialize begin", 0, 0);
  if (faultIs("hang-initialize", &seconds)) sleep((unsigned)seconds);
  CK_RV rv = real->C_Initialize(args);
  pthread_mutex_lock(&stateMutex);
  if (rv == CKR_OK) initialized = 1;
  pthread_mutex_unlock(&stateMutex);
  journal("C_Initialize end rv=%ld", (long)rv, 0);
  return rv;
}

static CK_RV standinFinalize(CK_VOID_PTR reserved) {
  CK_RV rv = real->C_Finalize(reserved);
  pthread_mutex_lock(&stateMutex);
  if (rv == CKR_OK) {
    initialized = 0;
    /* C_Finalize ends every session of the application, so none remains to be counted; a failed
       one leaves the count alone. */
    openSessions = 0;
  }
  pthread_mutex_unlock(&stateMutex);
  journal("C_Finalize rv=%ld", (long)rv, 0);
  return rv;
}

static CK_RV standinOpenSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR application, CK_NOTIFY notify,
                                CK_SESSION_HANDLE_PTR session) {
  CK_RV rv = real->C_OpenSession(slot, flags, application, notify, session);
  pthread_mutex_lock(&stateMutex);
  if (rv == CKR_OK) ++openSessions;
  pthread_mutex_unlock(&stateMutex);
  journal("C_OpenSession rv=%ld", (long)rv, 0);
  return rv;
}

static CK_RV standinCloseSession(CK_SESSION_HANDLE session) {
  CK_RV rv = real->C_CloseSession(session);
  pthread_mutex_lock(&stateMutex);
  if (rv == CKR_OK) --openSessions;
  pthread_mutex_unlock(&stateMutex);
  journal("C_CloseSession rv=%ld", (long)rv, 0);
  return rv;
}

static CK_RV standinLogin(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG length) {
  CK_RV rv;
  /* The first three faults answer without calling the real module, so the session stays logged out
     and the token's PIN counter is untouched. */
  if (faultIs("pin-locked", NULL)) {
    rv = CKR_PIN_LOCKED;
  } else if (faultIs("pin-expired", NULL)) {
    rv = CKR_PIN_EXPIRED;
  } else if (faultIs("pin-invalid", NULL)) {
    rv = CKR_PIN_INVALID;
  } else if (faultIs("already-logged-in", NULL)) {
    /* Logs in for real first, so that later calls needing the login work although the caller is
       told it already existed. A real failure such as a wrong PIN keeps its own code. */
    rv = real->C_Login(session, user, pin, length);
    if (rv == CKR_OK) rv = CKR_USER_ALREADY_LOGGED_IN;
  } else {
    rv = real->C_Login(session, user, pin, length);
  }
  journal("C_Login rv=%ld", (long)rv, 0);
  return rv;
}

static CK_RV standinLogout(CK_SESSION_HANDLE session) {
  CK_RV rv = real->C_Logout(session);
  journal("C_Logout rv=%ld", (long)rv, 0);
  return rv;
}

static CK_RV standinSign(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR signature,
                         CK_ULONG_PTR signatureLength) {
  CK_RV rv = real->C_Sign(session, data, length, signature, signatureLength);
  /* The real signing has already taken place; just the reported length is changed, so the caller
     meets success with nothing in it. */
  if (rv == CKR_OK && faultIs("empty-signature", NULL)) *signatureLength = 0;
  journal("C_Sign rv=%ld length=%ld", (long)rv, (long)*signatureLength);
  return rv;
}

static CK_RV standinGetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR attributes,
                                      CK_ULONG count) {
  /* Refused before forwarding, so the caller's template stays untouched; asking for one attribute
     at a time still works. */
  if (count > 1 && faultIs("single-attributes", NULL)) return CKR_FUNCTION_FAILED;
  CK_RV rv = real->C_GetAttributeValue(session, object, attributes, count);
  if (faultIs("no-label", NULL)) {
    for (CK_ULONG i = 0; i < count; ++i) {
      if (attributes[i].type != CKA_LABEL) continue;
      /* Follows the PKCS#11 convention for a partial answer: the label is marked unavailable and
         the call returns an error, while the other attributes keep the values just read. */
      attributes[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
      rv = CKR_ATTRIBUTE_TYPE_INVALID;
    }
  }
  return rv;
}

CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
  if (list == NULL) return CKR_ARGUMENTS_BAD;
  /* Loading and patching happen once; later calls hand out the same table. */
  if (real == NULL) {
    const char* path = getenv("VORN_STANDIN_TARGET");
    target = dlopen(path != NULL && *path != 0 ? path : "/usr/lib/softhsm/libsofthsm2.so", RTLD_NOW | RTLD_LOCAL);
    if (target == NULL) return CKR_GENERAL_ERROR;
    CK_C_GetFunctionList getList = (CK_C_GetFunctionList)dlsym(target, "C_GetFunctionList");
    if (getList == NULL || getList(&real) != CKR_OK || real == NULL) return CKR_GENERAL_ERROR;
    /* The copy must precede the replacements, which it would otherwise overwrite, and it leaves
       the real module's own table unchanged. */
    forwarded = *real;
    forwarded.C_Initialize = standinInitialize;
    forwarded.C_Finalize = standinFinalize;
    forwarded.C_OpenSession = standinOpenSession;
    forwarded.C_CloseSession = standinCloseSession;
    forwarded.C_Login = standinLogin;
    forwarded.C_Logout = standinLogout;
    forwarded.C_Sign = standinSign;
    forwarded.C_GetAttributeValue = standinGetAttributeValue;
  }
  *list = &forwarded;
  return CKR_OK;
}

__attribute__((destructor)) static void standinUnload(void) {
  journal("unload sessions=%ld initialized=%ld", openSessions, (long)initialized);
  if (target != NULL) dlclose(target);
}
