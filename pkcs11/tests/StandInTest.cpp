// The module over a stand-in key that throws or stalls: no exception
// leaves an entry point, and what cannot touch the key never waits for it.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <p11-kit/pkcs11.h>
#include <sys/prctl.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "StandInKey.h"

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
// Watching needs glibc's `__libc_malloc` and `__libc_free`, and AddressSanitizer brings an
// allocator of its own. Where the macro is undefined, the later `#if` reads it as 0 and the PIN
// test is skipped.
#define QELT_WATCH_HEAP 1
#include <malloc.h>
#include <string.h>

// The allocator's own entry points; the replacements below forward to them, since calling malloc
// or free there would recurse.
extern "C" void *__libc_malloc(size_t size);
extern "C" void __libc_free(void *p);

// The heap, watched by interposing malloc and free in this executable: the
// module is loaded into it. Plain globals: free runs before any
// constructor.
namespace watch {

// The admin PIN the test logs in with, distinctive enough to be searched for in raw memory.
// Searches use `sizeof kMarker - 1`, leaving out the terminator, because the PIN is passed by
// length and a copy need not end in a zero.
constexpr char kMarker[] = "So-Pin-7Q3x!";
// Blocks allocated once the table is full are not recorded, so the final scan passes over them;
// `free` still examines them.
constexpr int kMaxBlocks = 4096;
// True only from just before the SO login until the session has ended, so other allocations cost
// nothing extra.
bool armed = false;
// Set while `free` does its own checks, so that an allocation or release made by those checks is
// neither recorded nor examined.
bool inside = false;
// Blocks that still contained the marker when they were released.
int dirtyFrees = 0;
// Blocks allocated while armed and not yet freed, in no particular order; only the first
// `liveCount` entries are valid.
void *live[kMaxBlocks];
int liveCount = 0;

// The test's own copy of the PIN, wiped so that only the module's copies
// are looked for.
void WipeOwnCopy(char *p, size_t n) {
  // Writing through a volatile pointer keeps the compiler from dropping the stores to a buffer
  // that is not read again.
  volatile char *v = p;
  while (n-- != 0) *v++ = 0;
}

// Searches the whole usable size, which can be larger than the size asked for. The block must
// still be allocated, so call this before `__libc_free`.
bool Holds(void *p) {
  return memmem(p, malloc_usable_size(p), kMarker, sizeof kMarker - 1) != nullptr;
}

}  // namespace watch

extern "C" void *malloc(size_t size) {
  void *p = __libc_malloc(size);
  // A fixed array is used because a growing container would itself call malloc from here.
  if (watch::armed && !watch::inside && p != nullptr && watch::liveCount < watch::kMaxBlocks)
    watch::live[watch::liveCount++] = p;
  return p;
}

extern "C" void free(void *p) {
  // The check does not consult `live`, so a block allocated before arming is examined too when it
  // is freed while armed.
  if (p != nullptr && watch::armed && !watch::inside) {
    watch::inside = true;
    // Has to come before the real free, after which the contents belong to the allocator and may
    // be overwritten.
    if (watch::Holds(p)) ++watch::dirtyFrees;
    for (int i = 0; i < watch::liveCount; ++i) {
      // Removes the entry by moving the last one into its place: with A, B, C recorded, freeing A
      // leaves C, B and a count of 2. Without this the final scan would read freed memory.
      if (watch::live[i] == p) watch::live[i] = watch::live[--watch::liveCount];
    }
    watch::inside = false;
  }
  __libc_free(p);
}
#endif

namespace {

using qelt_standin::Mode;

// Both pointers are set or both are null, so checking `p11` is enough.
struct Loaded {
  CK_FUNCTION_LIST_PTR p11 = nullptr;
  qelt_standin::Control *control = nullptr;
};

// Loads the module on the first call and hands the same result to each later one, a failure
// included. The module is never unloaded, so the control and the function list stay valid for the
// whole process, and state left in the control carries over from test to test.
Loaded Load() {
  static Loaded loaded = [] {
    Loaded out;
    // RTLD_NOW makes an unresolved symbol fail here rather than in the middle of a test;
    // RTLD_LOCAL keeps the module's symbols from serving other libraries, so they are reached
    // through `dlsym`.
    void *module = dlopen(QELT_STANDIN_MODULE, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) return out;
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList"));
    auto control =
        reinterpret_cast<qelt_standin::Control *(*)()>(dlsym(module, "QeltStandInControl"));
    // `get` may already have filled `out.p11` when it reports an error, so a fresh empty value is
    // returned instead of `out`.
    if (get == nullptr || control == nullptr || get(&out.p11) != CKR_OK) return Loaded{};
    out.control = control();
    return out;
  }();
  return loaded;
}

// PKCS #11 takes text as non-const pointers even where it only reads, hence the cast. The PIN
// calls get their length separately.
CK_UTF8CHAR_PTR Text(const char *text) {
  return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>(text));
}

class StandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const Loaded loaded = Load();
    ASSERT_NE(loaded.p11, nullptr) << dlerror();
    p11_ = loaded.p11;
    control_ = loaded.control;
    // The control outlives each test, so the mode is put back before anything calls the module.
    control_->mode = Mode::kWorking;
    Fresh();
  }
  void TearDown() override {
    // Mode first, then release, then finalize: `C_Finalize` asks the key, and would otherwise meet
    // the exception or the wait the test had set up. `Release` leaves the gate open, so the next
    // blocking test has to close it again.
    control_->mode = Mode::kWorking;
    control_->Release();
    p11_->C_Finalize(nullptr);
  }
  // A token with a logged-in read-write session and the key pair of number 1.
  void Fresh() {
    // Set before `C_Finalize`, which reaches the key as well.
    control_->mode = Mode::kWorking;
    // The result is ignored because the module may not be initialized yet, or the previous case
    // may already have finalized it. Without this call, `C_Initialize` would fail on a module that
    // is still running.
    p11_->C_Finalize(nullptr);
    ASSERT_EQ(p11_->C_Initialize(nullptr), CKR_OK);
    // Read-write, because the cases that log in as SO and set a PIN need such a session.
    ASSERT_EQ(p11_->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h_),
              CKR_OK);
    ASSERT_EQ(p11_->C_Login(h_, CKU_USER, Text("1234"), 4), CKR_OK);
    // Looked up again after each restart, since handles from before `C_Finalize` no longer count.
    priv_ = Key(CKO_PRIVATE_KEY);
    pub_ = Key(CKO_PUBLIC_KEY);
    ASSERT_NE(priv_, CK_INVALID_HANDLE);
  }
  // Returns the first object of the class on `h_`, or CK_INVALID_HANDLE if there is none. The
  // search is closed again, because a session holds one search at a time and later cases start
  // their own.
  CK_OBJECT_HANDLE Key(CK_OBJECT_CLASS cls) {
    CK_ATTRIBUTE tmpl = {CKA_CLASS, &cls, sizeof cls};
    CK_OBJECT_HANDLE out = CK_INVALID_HANDLE;
    CK_ULONG n = 0;
    EXPECT_EQ(p11_->C_FindObjectsInit(h_, &tmpl, 1), CKR_OK);
    EXPECT_EQ(p11_->C_FindObjects(h_, &out, 1, &n), CKR_OK);
    EXPECT_EQ(p11_->C_FindObjectsFinal(h_), CKR_OK);
    return n == 1 ? out : CK_INVALID_HANDLE;
  }

  CK_FUNCTION_LIST_PTR p11_ = nullptr;
  qelt_standin::Control *control_ = nullptr;
  CK_SESSION_HANDLE h_ = 0;
  CK_OBJECT_HANDLE priv_ = 0, pub_ = 0;
};

// One row per entry point. `prepare` runs while the key works and brings the session to the needed
// state; `call` then runs with the key throwing.
struct EntryCase {
  const char *name;
  bool reachesKey;  // in the state prepare leaves, the call asks the key
  std::function<void()> prepare;
  std::function<CK_RV()> call;
};

// Runs each entry point from a fresh login, once per kind of exception. No row may let an
// exception out; rows marked `reachesKey` must also return the matching error code, which shows
// that the exception really was raised and translated.
TEST_F(StandInTest, NoExceptionLeavesAnyEntryPoint) {
  CK_FUNCTION_LIST_PTR f = p11_;
  CK_INFO info;
  CK_SLOT_INFO slotInfo;
  CK_TOKEN_INFO tokenInfo;
  CK_SESSION_INFO sessionInfo;
  CK_MECHANISM_INFO mechanismInfo;
  CK_SLOT_ID slot = 0;
  CK_ULONG count = 8;
  CK_SLOT_ID slots[8];
  CK_MECHANISM_TYPE mechanisms[16];
  CK_SESSION_HANDLE other = 0;
  CK_OBJECT_HANDLE object = 0;
  CK_BYTE buffer[512];
  // In and out: a call may replace it with the size it produced, so the cases that need the full
  // capacity set it again first.
  CK_ULONG length = sizeof buffer;
  CK_BYTE data[16] = {1, 2, 3};
  CK_BYTE cipher[128] = {5};
  CK_MECHANISM sha256 = {CKM_SHA256_RSA_PKCS, nullptr, 0};
  CK_MECHANISM rsa = {CKM_RSA_PKCS, nullptr, 0};
  CK_MECHANISM generate = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_ULONG bits = 1024;
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE pubTemplate[] = {{CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_TOKEN, &yes, 1}};
  CK_ATTRIBUTE privTemplate[] = {{CKA_TOKEN, &yes, 1}};
  CK_OBJECT_CLASS dataClass = CKO_DATA;
  CK_ATTRIBUTE dataTemplate[] = {{CKA_CLASS, &dataClass, sizeof dataClass}};
  CK_ATTRIBUTE label = {CKA_LABEL, buffer, sizeof buffer};
  CK_OBJECT_HANDLE a = 0, b = 0;
  CK_FUNCTION_LIST_PTR list = nullptr;
  auto none = [] {};
  // The lambdas capture by reference and read `h_`, `pub_` and `priv_` when they run, so they see
  // the handles made by the latest `Fresh`.
  const EntryCase cases[] = {
      {"C_Initialize", true, [&] { f->C_Finalize(nullptr); },
       [&] { return f->C_Initialize(nullptr); }},
      {"C_Finalize", true, none, [&] { return f->C_Finalize(nullptr); }},
      {"C_GetInfo", false, none, [&] { return f->C_GetInfo(&info); }},
      {"C_GetFunctionList", false, none, [&] { return f->C_GetFunctionList(&list); }},
      {"C_GetSlotList", true, none, [&] { return f->C_GetSlotList(CK_TRUE, slots, &count); }},
      {"C_GetSlotInfo", true, none, [&] { return f->C_GetSlotInfo(0, &slotInfo); }},
      {"C_GetTokenInfo", true, none, [&] { return f->C_GetTokenInfo(0, &tokenInfo); }},
      {"C_GetMechanismList", false, none,
       [&] {
         // Shared with `C_GetSlotList` and `C_FindObjects`, which overwrite it, so the capacity of
         // `mechanisms` is set here.
         count = 16;
         return f->C_GetMechanismList(0, mechanisms, &count);
       }},
      {"C_GetMechanismInfo", false, none,
       [&] { return f->C_GetMechanismInfo(0, CKM_RSA_PKCS, &mechanismInfo); }},
      {"C_InitToken", false, none,
       [&] { return f->C_InitToken(0, Text("12345678"), 8, Text("label")); }},
      {"C_InitPIN", true,
       [&] {
         // The user has to log out first: a token has one kind of user logged in at a time, and
         // `C_InitPIN` belongs to the SO.
         f->C_Logout(h_);
         f->C_Login(h_, CKU_SO, Text("12345678"), 8);
       },
       [&] { return f->C_InitPIN(h_, Text("4321"), 4); }},
      {"C_SetPIN", true, none, [&] { return f->C_SetPIN(h_, Text("1234"), 4, Text("4321"), 4); }},
      {"C_OpenSession", true, none,
       [&] { return f->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &other); }},
      {"C_CloseSession", false, none, [&] { return f->C_CloseSession(h_); }},
      {"C_CloseAllSessions", false, none, [&] { return f->C_CloseAllSessions(0); }},
      {"C_GetSessionInfo", false, none, [&] { return f->C_GetSessionInfo(h_, &sessionInfo); }},
      {"C_GetOperationState", false, none,
       [&] { return f->C_GetOperationState(h_, buffer, &length); }},
      {"C_SetOperationState", false, none,
       [&] { return f->C_SetOperationState(h_, buffer, 4, 0, 0); }},
      {"C_Login", true, [&] { f->C_Logout(h_); },
       [&] { return f->C_Login(h_, CKU_USER, Text("1234"), 4); }},
      {"C_Logout", false, none, [&] { return f->C_Logout(h_); }},
      {"C_CreateObject", false, none,
       [&] { return f->C_CreateObject(h_, dataTemplate, 1, &object); }},
      {"C_CopyObject", false, none, [&] { return f->C_CopyObject(h_, pub_, nullptr, 0, &object); }},
      {"C_DestroyObject", false, none, [&] { return f->C_DestroyObject(h_, pub_); }},
      {"C_GetObjectSize", false, none, [&] { return f->C_GetObjectSize(h_, pub_, &length); }},
      {"C_GetAttributeValue", false, none,
       [&] { return f->C_GetAttributeValue(h_, pub_, &label, 1); }},
      {"C_SetAttributeValue", false, none,
       [&] {
         // The `C_GetAttributeValue` case shares this attribute and writes the length it found
         // into it, so a definite length is set before the call.
         label.ulValueLen = 3;
         return f->C_SetAttributeValue(h_, pub_, &label, 1);
       }},
      {"C_FindObjectsInit", false, none, [&] { return f->C_FindObjectsInit(h_, nullptr, 0); }},
      {"C_FindObjects", false, [&] { f->C_FindObjectsInit(h_, nullptr, 0); },
       [&] { return f->C_FindObjects(h_, &object, 1, &count); }},
      {"C_FindObjectsFinal", false, [&] { f->C_FindObjectsInit(h_, nullptr, 0); },
       [&] { return f->C_FindObjectsFinal(h_); }},
      {"C_EncryptInit", false, none, [&] { return f->C_EncryptInit(h_, &rsa, pub_); }},
      {"C_Encrypt", false, [&] { f->C_EncryptInit(h_, &rsa, pub_); },
       [&] {
         length = sizeof buffer;
         return f->C_Encrypt(h_, data, 3, buffer, &length);
       }},
      {"C_EncryptUpdate", false, none,
       [&] { return f->C_EncryptUpdate(h_, data, 3, buffer, &length); }},
      {"C_EncryptFinal", false, none, [&] { return f->C_EncryptFinal(h_, buffer, &length); }},
      {"C_DecryptInit", false, none, [&] { return f->C_DecryptInit(h_, &rsa, priv_); }},
      {"C_Decrypt", true, [&] { f->C_DecryptInit(h_, &rsa, priv_); },
       [&] {
         length = sizeof buffer;
         return f->C_Decrypt(h_, cipher, sizeof cipher, buffer, &length);
       }},
      {"C_DecryptUpdate", false, none,
       [&] { return f->C_DecryptUpdate(h_, data, 3, buffer, &length); }},
      {"C_DecryptFinal", false, none, [&] { return f->C_DecryptFinal(h_, buffer, &length); }},
      {"C_DigestInit", false, none, [&] { return f->C_DigestInit(h_, &sha256); }},
      {"C_Digest", false, none, [&] { return f->C_Digest(h_, data, 3, buffer, &length); }},
      {"C_DigestUpdate", false, none, [&] { return f->C_DigestUpdate(h_, data, 3); }},
      {"C_DigestKey", false, none, [&] { return f->C_DigestKey(h_, pub_); }},
      {"C_DigestFinal", false, none, [&] { return f->C_DigestFinal(h_, buffer, &length); }},
      {"C_SignInit", false, none, [&] { return f->C_SignInit(h_, &sha256, priv_); }},
      {"C_Sign", true, [&] { f->C_SignInit(h_, &sha256, priv_); },
       [&] {
         length = sizeof buffer;
         return f->C_Sign(h_, data, 3, buffer, &length);
       }},
      {"C_SignUpdate", false, [&] { f->C_SignInit(h_, &sha256, priv_); },
       [&] { return f->C_SignUpdate(h_, data, 3); }},
      {"C_SignFinal", true, [&] { f->C_SignInit(h_, &sha256, priv_); },
       [&] {
         length = sizeof buffer;
         return f->C_SignFinal(h_, buffer, &length);
       }},
      {"C_SignRecoverInit", false, none, [&] { return f->C_SignRecoverInit(h_, &rsa, priv_); }},
      {"C_SignRecover", false, none,
       [&] { return f->C_SignRecover(h_, data, 3, buffer, &length); }},
      {"C_VerifyInit", false, none, [&] { return f->C_VerifyInit(h_, &sha256, pub_); }},
      {"C_Verify", false, [&] { f->C_VerifyInit(h_, &sha256, pub_); },
       [&] { return f->C_Verify(h_, data, 3, cipher, sizeof cipher); }},
      {"C_VerifyUpdate", false, [&] { f->C_VerifyInit(h_, &sha256, pub_); },
       [&] { return f->C_VerifyUpdate(h_, data, 3); }},
      {"C_VerifyFinal", false, [&] { f->C_VerifyInit(h_, &sha256, pub_); },
       [&] { return f->C_VerifyFinal(h_, cipher, sizeof cipher); }},
      {"C_VerifyRecoverInit", false, none, [&] { return f->C_VerifyRecoverInit(h_, &rsa, pub_); }},
      {"C_VerifyRecover", false, none,
       [&] { return f->C_VerifyRecover(h_, data, 3, buffer, &length); }},
      {"C_DigestEncryptUpdate", false, none,
       [&] { return f->C_DigestEncryptUpdate(h_, data, 3, buffer, &length); }},
      {"C_DecryptDigestUpdate", false, none,
       [&] { return f->C_DecryptDigestUpdate(h_, data, 3, buffer, &length); }},
      {"C_SignEncryptUpdate", false, none,
       [&] { return f->C_SignEncryptUpdate(h_, data, 3, buffer, &length); }},
      {"C_DecryptVerifyUpdate", false, none,
       [&] { return f->C_DecryptVerifyUpdate(h_, data, 3, buffer, &length); }},
      {"C_GenerateKey", false, none,
       [&] { return f->C_GenerateKey(h_, &generate, nullptr, 0, &object); }},
      {"C_GenerateKeyPair", true, none,
       [&] {
         return f->C_GenerateKeyPair(h_, &generate, pubTemplate, 2, privTemplate, 1, &a, &b);
       }},
      {"C_WrapKey", false, none,
       [&] { return f->C_WrapKey(h_, &rsa, pub_, priv_, buffer, &length); }},
      {"C_UnwrapKey", false, none,
       [&] { return f->C_UnwrapKey(h_, &rsa, priv_, buffer, 4, nullptr, 0, &object); }},
      {"C_DeriveKey", false, none,
       [&] { return f->C_DeriveKey(h_, &rsa, priv_, nullptr, 0, &object); }},
      {"C_SeedRandom", false, none, [&] { return f->C_SeedRandom(h_, data, 3); }},
      {"C_GenerateRandom", true, none, [&] { return f->C_GenerateRandom(h_, buffer, 16); }},
      {"C_GetFunctionStatus", false, none, [&] { return f->C_GetFunctionStatus(h_); }},
      {"C_CancelFunction", false, none, [&] { return f->C_CancelFunction(h_); }},
      {"C_WaitForSlotEvent", true, none,
       [&] { return f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr); }},
  };
  // A key behaviour and the return code the module must turn it into.
  struct Thrown {
    Mode mode;
    CK_RV rv;
  };
  for (const Thrown thrown :
       {Thrown{Mode::kThrow, CKR_GENERAL_ERROR}, Thrown{Mode::kBadAlloc, CKR_HOST_MEMORY}}) {
    for (const EntryCase &c : cases) {
      SCOPED_TRACE(c.name);
      // Needed for each row, since several end the session, log out or finalize the module.
      Fresh();
      c.prepare();
      // Switched only after `prepare`, whose own calls may reach the key and must succeed.
      control_->mode = thrown.mode;
      // Stays CKR_OK if an exception escapes, so a `reachesKey` row then fails the code comparison
      // as well.
      CK_RV rv = CKR_OK;
      try {
        rv = c.call();
      } catch (...) {
        // Not fatal, so the remaining rows still run.
        ADD_FAILURE() << "an exception left " << c.name;
      }
      control_->mode = Mode::kWorking;
      // The other rows return whatever suits their state, success or an error, so only the absence
      // of an exception is checked for them.
      if (c.reachesKey) {
        EXPECT_EQ(rv, thrown.rv);
      }
    }
  }
  // Catches a row that gets lost from the table; the number has to follow the function list.
  EXPECT_EQ(sizeof cases / sizeof cases[0], 68u) << "every entry point of the function list";
}

// A C_Login that waits on the key (a bay busy for a minute) holds up no call
// that needs no key.
TEST_F(StandInTest, CallsThatNeedNoKeyDoNotWaitForOneThatDoes) {
  CK_FUNCTION_LIST_PTR f = p11_;
  CK_SESSION_HANDLE other = 0;
  // Opened before the key is blocked, so the calls below have a session other than the one whose
  // login is waiting.
  ASSERT_EQ(f->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &other), CKR_OK);
  // Without the logout the user would still be logged in, and `C_Login` could answer without
  // asking the key.
  ASSERT_EQ(f->C_Logout(h_), CKR_OK);
  // Closing comes before kBlock: an earlier test's teardown leaves the gate open, and the login
  // would then run straight through.
  control_->Close();
  control_->mode = Mode::kBlock;
  // Starts as an error so that a login that never finished cannot pass for a success; atomic
  // because another thread writes it.
  std::atomic<CK_RV> login{CKR_GENERAL_ERROR};
  std::thread waiting([&] { login = f->C_Login(h_, CKU_USER, Text("1234"), 4); });
  // Polls for up to 1000 × 10 ms, about ten seconds, and stops as soon as the login is waiting
  // inside the key.
  for (int i = 0; i < 1000 && control_->blocked.load() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(control_->blocked.load(), 1) << "the login never reached the key";

  CK_INFO info;
  CK_SLOT_INFO slotInfo;
  CK_TOKEN_INFO tokenInfo;
  CK_SESSION_INFO sessionInfo;
  CK_MECHANISM_INFO mechanismInfo;
  CK_MECHANISM_TYPE mechanisms[32];
  CK_ULONG count = 0;
  CK_SESSION_HANDLE fresh = 0;
  CK_OBJECT_HANDLE found = 0;
  // With a null value pointer the call only reports the length of the modulus.
  CK_ATTRIBUTE modulus = {CKA_MODULUS, nullptr, 0};
  CK_MECHANISM sha256 = {CKM_SHA256_RSA_PKCS, nullptr, 0};
  // Order matters: the find calls form one search on `other`, and `C_CloseSession` closes the
  // session `C_OpenSession` made. `C_GetSlotList`, `C_GetSlotInfo`, `C_GetTokenInfo` and
  // `C_OpenSession` do reach the key in the previous test, where it is idle; here they must answer
  // while the login occupies it.
  const std::vector<std::pair<const char *, std::function<CK_RV()>>> calls = {
      {"C_GetInfo", [&] { return f->C_GetInfo(&info); }},
      {"C_GetSlotList", [&] { return f->C_GetSlotList(CK_TRUE, nullptr, &count); }},
      {"C_GetSlotInfo", [&] { return f->C_GetSlotInfo(0, &slotInfo); }},
      {"C_GetTokenInfo", [&] { return f->C_GetTokenInfo(0, &tokenInfo); }},
      {"C_GetMechanismList",
       [&] {
         // `C_GetSlotList` has left the number of slots in `count`, so the capacity is set again.
         count = 32;
         return f->C_GetMechanismList(0, mechanisms, &count);
       }},
      {"C_GetMechanismInfo",
       [&] { return f->C_GetMechanismInfo(0, CKM_RSA_PKCS, &mechanismInfo); }},
      {"C_OpenSession",
       [&] { return f->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &fresh); }},
      {"C_GetSessionInfo", [&] { return f->C_GetSessionInfo(other, &sessionInfo); }},
      {"C_FindObjectsInit", [&] { return f->C_FindObjectsInit(other, nullptr, 0); }},
      {"C_FindObjects", [&] { return f->C_FindObjects(other, &found, 1, &count); }},
      {"C_FindObjectsFinal", [&] { return f->C_FindObjectsFinal(other); }},
      {"C_GetAttributeValue", [&] { return f->C_GetAttributeValue(other, pub_, &modulus, 1); }},
      {"C_VerifyInit", [&] { return f->C_VerifyInit(other, &sha256, pub_); }},
      {"C_CloseSession", [&] { return f->C_CloseSession(fresh); }},
  };
  std::atomic<size_t> done{0};
  std::vector<CK_RV> results(calls.size(), CKR_GENERAL_ERROR);
  // On a thread of its own, so that a call that gets stuck is noticed by the time limit below
  // instead of hanging the test.
  std::thread asking([&] {
    for (size_t i = 0; i < calls.size(); ++i) {
      results[i] = calls[i].second();
      // Raised only after the result is stored, so `done` is also the index of the call now in
      // progress.
      ++done;
    }
  });
  for (int i = 0; i < 1000 && done.load() < calls.size(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Taken before the key is released; afterwards even calls that had been stuck would finish and
  // be counted.
  const size_t answered = done.load();
  // Back to working before the gate opens, so the woken threads find a normal key on their next
  // call.
  control_->mode = Mode::kWorking;
  control_->Release();
  // Both threads use locals of this function by reference, and `results` is not read until its
  // writer has ended.
  asking.join();
  waiting.join();
  // The calls run in order, so the count names the first one that hung: 3 answered points at index
  // 3, `C_GetTokenInfo`. Index 0 merely keeps the lookup in range when all have answered.
  EXPECT_EQ(answered, calls.size())
      << "waited for the key: " << calls[answered < calls.size() ? answered : 0].first;
  for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(results[i], CKR_OK) << calls[i].first;
  // The delayed login must still succeed once the key answers.
  EXPECT_EQ(login.load(), CKR_OK);
}

// The admin PIN lives in the module from C_Login(CKU_SO) to the end of the
// SO session, whichever way it ends, and is wiped before its memory goes.
TEST_F(StandInTest, TheAdminPinIsGoneWhenTheSoSessionEnds) {
#if QELT_WATCH_HEAP
  CK_FUNCTION_LIST_PTR f = p11_;
  // One way for the SO session to end: `initPin` puts a `C_InitPIN` between login and end, and
  // `end` makes the closing call and checks its result.
  struct Case {
    const char *what;
    bool initPin;
    std::function<void()> end;
  };
  // `Fresh` opens a single session, so closing `h_` closes the last one, which also logs the SO
  // out.
  const Case cases[] = {
      {"C_Logout", false, [&] { EXPECT_EQ(f->C_Logout(h_), CKR_OK); }},
      {"C_Logout after C_InitPIN", true, [&] { EXPECT_EQ(f->C_Logout(h_), CKR_OK); }},
      {"the last session closed", false, [&] { EXPECT_EQ(f->C_CloseSession(h_), CKR_OK); }},
      {"C_CloseAllSessions", true, [&] { EXPECT_EQ(f->C_CloseAllSessions(0), CKR_OK); }},
      {"C_Finalize", false, [&] { EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Fresh();
    // The user that `Fresh` logged in has to leave before the SO can log in.
    ASSERT_EQ(f->C_Logout(h_), CKR_OK);
    // Counters are cleared before arming, so each case sees only blocks from its own login
    // onwards.
    watch::dirtyFrees = 0;
    watch::liveCount = 0;
    watch::armed = true;
    // A writable copy, because the constant itself could not be wiped after the login. It holds 13
    // bytes with the terminator, of which 12 are passed as the PIN.
    char pin[sizeof watch::kMarker];
    memcpy(pin, watch::kMarker, sizeof pin);
    const CK_RV login = f->C_Login(h_, CKU_SO, Text(pin), sizeof pin - 1);
    watch::WipeOwnCopy(pin, sizeof pin);
    if (c.initPin) {
      EXPECT_EQ(f->C_InitPIN(h_, Text("4321"), 4), CKR_OK);
    }
    // Still armed here, so blocks released while the session ends are checked for the PIN.
    c.end();
    // Watching stops before the results are judged, so the checks that follow do not add to the
    // tables.
    watch::armed = false;
    EXPECT_EQ(login, CKR_OK);
    EXPECT_EQ(watch::dirtyFrees, 0) << "memory freed with the admin PIN in it";
    int holding = 0;
    // The other half of the check: blocks allocated since arming and not freed. `free` has taken
    // released ones out of `live`, so each pointer read here is still allocated.
    for (int i = 0; i < watch::liveCount; ++i) holding += watch::Holds(watch::live[i]) ? 1 : 0;
    EXPECT_EQ(holding, 0) << "the admin PIN still in the module's memory";
  }
#else
  GTEST_SKIP() << "needs the glibc allocator without a sanitizer";
#endif
}

// Secrets inside another's process stay on its heap, wiped: locked pages
// would make the host undumpable, its core files and its debugger gone.
TEST_F(StandInTest, TheHostStaysDumpableWithSecretsInTheModule) {
  // Takes the module through the steps that hand it secrets, an SO login, a new user PIN and a
  // user login, and then asks the kernel about the process.
  CK_FUNCTION_LIST_PTR f = p11_;
  ASSERT_EQ(f->C_Logout(h_), CKR_OK);
  ASSERT_EQ(f->C_Login(h_, CKU_SO, Text("12345678"), 8), CKR_OK);
  EXPECT_EQ(f->C_InitPIN(h_, Text("4321"), 4), CKR_OK);
  ASSERT_EQ(f->C_Logout(h_), CKR_OK);
  ASSERT_EQ(f->C_Login(h_, CKU_USER, Text("4321"), 4), CKR_OK);
  CK_MECHANISM mechanism = {CKM_SHA256_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(f->C_SignInit(h_, &mechanism, priv_), CKR_OK);
  CK_BYTE data[] = {1, 2, 3};
  // The signature is left unfinished on purpose of the check: the user is logged in and an
  // operation is under way when the flag is read. `C_Finalize` in the teardown ends both.
  ASSERT_EQ(f->C_SignUpdate(h_, data, sizeof data), CKR_OK);
  // 1 is the normal dumpable state and 0 means core dumps and ordinary debugger attachment are
  // refused.
  EXPECT_EQ(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 1) << "the module made its host undumpable";
}

}  // namespace
