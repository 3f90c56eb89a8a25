// What only the Windows build has: the export table as the loader sees it,
// HCardCert reached by ordinal, the version resource, last-error codes
// surviving the thread-local storage behind the module-state guard, and a
// load that the application object refuses.
#include <gtest/gtest.h>
#include <windows.h>

#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "ExportTable.h"
#include "FakeFixture.h"

namespace {

// Order matters here: entry i is expected at ordinal i + 1, so inserting a name in the middle
// moves every later ordinal.
const char *const kExportNames[] = {
#include "ExportNames.inc"
};

// Finds the copy already loaded in the process and takes no reference, so callers must not free
// the handle.
HMODULE Library() { return GetModuleHandleA("QELTSCardCert.dll"); }

// GetProcAddress reads a pointer whose high bits are zero as an ordinal in the low 16 bits, not as
// the address of a name.
FARPROC ByOrdinal(HMODULE module, unsigned ordinal) {
  return GetProcAddress(module, MAKEINTRESOURCEA(ordinal));
}

// The names come from the export list, so its length is the count.
TEST(ExportTableTest, OrdinalsFromOneAreTheListedNamesInOrder) {
  HMODULE lib = Library();
  ASSERT_NE(lib, nullptr);
  const unsigned count = static_cast<unsigned>(std::size(kExportNames));
  ASSERT_GT(count, 0u);
  for (unsigned i = 0; i < std::size(kExportNames); ++i) {
    FARPROC named = GetProcAddress(lib, kExportNames[i]);
    ASSERT_NE(named, nullptr) << kExportNames[i];
    // Equal addresses prove that both lookups reach the same function; a mere non-null check would
    // let two exports trade ordinals.
    EXPECT_EQ(ByOrdinal(lib, i + 1), named) << "ordinal " << i + 1 << " is not " << kExportNames[i];
  }
  // The ordinals just outside the list must be empty, so the table neither starts early nor runs
  // on past the last name.
  EXPECT_EQ(ByOrdinal(lib, 0), nullptr);
  EXPECT_EQ(ByOrdinal(lib, count + 1), nullptr);
  // Undecorated only: no _name@N, no internals.
  EXPECT_EQ(GetProcAddress(lib, "QELT_InitSCard@0"), nullptr);
  // Stdcall decoration puts an underscore in front and the argument bytes after the @: 0 for no
  // arguments, 12 for DllMain's three 4-byte ones.
  EXPECT_EQ(GetProcAddress(lib, "_QELT_InitSCard@0"), nullptr);
  EXPECT_EQ(GetProcAddress(lib, "DllMain@12"), nullptr);
}

TEST(ExportTableTest, HCardCertHasOrdinalsAndNoNames) {
  HMODULE h = GetModuleHandleA("HCardCert.dll");
  ASSERT_NE(h, nullptr) << "the library binds HCardCert.dll at load";
  for (unsigned ordinal = 1; ordinal <= 20; ++ordinal) {
    EXPECT_NE(ByOrdinal(h, ordinal), nullptr) << ordinal;
    // The label the routing table uses for this ordinal; it must not resolve as an export name.
    const std::string name = "HCardCert_Ordinal_" + std::to_string(ordinal);
    EXPECT_EQ(GetProcAddress(h, name.c_str()), nullptr) << name;
  }
  EXPECT_EQ(ByOrdinal(h, 21), nullptr);
}

// Loads the version block from the DLL's file before each test. Query then hands out pointers into
// that block, so they are valid only while block_ is alive and not resized.
class VersionResourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t path[MAX_PATH];
    ASSERT_GT(GetModuleFileNameW(Library(), path, MAX_PATH), 0u);
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path, &ignored);
    ASSERT_GT(size, 0u) << "no version resource";
    block_.resize(size);
    ASSERT_TRUE(GetFileVersionInfoW(path, 0, size, block_.data()));
  }

  // The value at a sub-block path, or false when there is none.
  bool Query(const wchar_t *subBlock, void **value, UINT *length) {
    // No copy is made. The length counts bytes for the fixed part and the translation, but
    // characters for strings.
    return VerQueryValueW(block_.data(), subBlock, value, length) != 0;
  }

  std::vector<unsigned char> block_;
};

TEST_F(VersionResourceTest, FixedPartIsA32BitDllVersion1001WithNoFlags) {
  void *value = nullptr;
  UINT length = 0;
  ASSERT_TRUE(Query(L"\\", &value, &length));
  ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
  const auto *info = static_cast<const VS_FIXEDFILEINFO *>(value);
  EXPECT_EQ(info->dwSignature, 0xFEEF04BDu);
  // Each DWORD packs two 16-bit parts: 0x00010000 is 1 and 0, and 0x00000001 is 0 and 1, giving
  // 1.0.0.1.
  EXPECT_EQ(info->dwFileVersionMS, 0x00010000u);
  EXPECT_EQ(info->dwFileVersionLS, 0x00000001u);
  EXPECT_EQ(info->dwProductVersionMS, 0x00010000u);
  EXPECT_EQ(info->dwProductVersionLS, 0x00000001u);
  // Only the bits set in the mask are meaningful, so the others are left out of the check.
  EXPECT_EQ(info->dwFileFlags & info->dwFileFlagsMask, 0u);
  EXPECT_EQ(info->dwFileOS, static_cast<DWORD>(VOS__WINDOWS32));
  EXPECT_EQ(info->dwFileType, static_cast<DWORD>(VFT_DLL));
}

TEST_F(VersionResourceTest, OneTranslationChinesePrcUnicode) {
  void *value = nullptr;
  UINT length = 0;
  ASSERT_TRUE(Query(L"\\VarFileInfo\\Translation", &value, &length));
  // Four bytes are exactly one language and code-page pair; a second translation would make it
  // eight.
  ASSERT_EQ(length, 4u);
  const auto *pair = static_cast<const WORD *>(value);
  EXPECT_EQ(pair[0], 0x0804);
  EXPECT_EQ(pair[1], 1200);
}

TEST_F(VersionResourceTest, Strings) {
  const struct {
    const wchar_t *name;
    const wchar_t *value;
  } cases[] = {
      {L"CompanyName", L"QELT"},
      {L"FileDescription", L"QELTSCardCert DLL"},
      {L"FileVersion", L"1, 0, 0, 1"},
      {L"InternalName", L"QELTSCardCert"},
      {L"OriginalFilename", L"QELTSCardCert.DLL"},
      {L"ProductName", L"QELTSCardCert Dynamic Link Library"},
      {L"ProductVersion", L"1, 0, 0, 1"},
      {L"Comments", L""},
      {L"LegalTrademarks", L""},
      {L"PrivateBuild", L""},
      {L"SpecialBuild", L""},
  };
  for (const auto &c : cases) {
    // The block name is the translation pair in hexadecimal: language 0804, then code page 04b0,
    // which is 1200.
    const std::wstring path = std::wstring(L"\\StringFileInfo\\080404b0\\") + c.name;
    void *value = nullptr;
    UINT length = 0;
    ASSERT_TRUE(Query(path.c_str(), &value, &length)) << "missing string";
    // With a zero length the pointer is not read at all.
    const std::wstring text = length == 0 ? L"" : static_cast<const wchar_t *>(value);
    EXPECT_EQ(text, c.value);
  }
}

// The vector's address travels through param. Returning TRUE keeps the enumeration going, so extra
// entries are counted and not missed.
BOOL CALLBACK CollectLanguage(HMODULE, LPCWSTR, LPCWSTR, WORD language, LONG_PTR param) {
  reinterpret_cast<std::vector<WORD> *>(param)->push_back(language);
  return TRUE;
}
// Kept as a number because a standard type is an integer id carried in the pointer, not text to
// read.
BOOL CALLBACK CollectType(HMODULE, LPWSTR type, LONG_PTR param) {
  reinterpret_cast<std::vector<ULONG_PTR> *>(param)->push_back(reinterpret_cast<ULONG_PTR>(type));
  return TRUE;
}

TEST_F(VersionResourceTest, IsTheOnlyResourceAndIsInChinesePrc) {
  std::vector<ULONG_PTR> types;
  EnumResourceTypesW(Library(), CollectType, reinterpret_cast<LONG_PTR>(&types));
  // An icon or a manifest, for example, would add a second type and fail here.
  ASSERT_EQ(types.size(), 1u);
  EXPECT_EQ(types[0], reinterpret_cast<ULONG_PTR>(MAKEINTRESOURCEW(16)));  // RT_VERSION
  std::vector<WORD> languages;
  EnumResourceLanguagesW(Library(), MAKEINTRESOURCEW(16), MAKEINTRESOURCEW(VS_VERSION_INFO),
                         CollectLanguage, reinterpret_cast<LONG_PTR>(&languages));
  ASSERT_EQ(languages.size(), 1u);
  EXPECT_EQ(languages[0], MAKELANGID(LANG_CHINESE, SUBLANG_CHINESE_SIMPLIFIED));
}

// The module-state guard keeps its state in thread-local storage, and
// TlsGetValue clears the thread's last-error code when it succeeds. A thread's
// first export call is the one that sets that storage up.
class ThreadLastErrorTest : public FakeFixture, public ::testing::WithParamInterface<int32_t> {};

TEST_P(ThreadLastErrorTest, BackendCodeSurvivesTheGuardOnAFreshThread) {
  Bind(GetParam());
  // Raised before each use, so the first backend gets 0xE0002001 and a code left from an earlier
  // row cannot pass for the current one.
  uint32_t code = 0xE0002000u;
  for (const exports::Routed &r : exports::kRouted) {
    const char *backend = exports::BackendOf(r, GetParam());
    if (backend == nullptr) continue;
    fake::SetDefault(backend, fake::Outcome{0, true, ++code});
    DWORD seen = 0;
    void *stateBefore = nullptr;
    void *stateAfter = nullptr;
    // A new thread for each row, since a reused one would already have its storage set up. The
    // fixture's caller state belongs to the main thread, so this thread records its own state to
    // compare with.
    std::thread fresh([&] {
      stateBefore = AfxGetModuleState();
      // Set after the state query and read before the next one, because a query may itself change
      // the last-error code.
      SetLastError(0);
      r.invoke(exports::kSlots);
      seen = GetLastError();
      stateAfter = AfxGetModuleState();
    });
    fresh.join();
    EXPECT_EQ(seen, code) << r.name;
    EXPECT_EQ(stateAfter, stateBefore) << r.name;
  }
}

INSTANTIATE_TEST_SUITE_P(KeyTypes, ThreadLastErrorTest,
                         ::testing::Values(KEY_TYPE_MCARD, KEY_TYPE_SCARD, KEY_TYPE_ZCARD,
                                           KEY_TYPE_HCARD),
                         [](const ::testing::TestParamInfo<int32_t> &p) {
                           // The key type indexes the letters directly, so a new type needs a
                           // letter at its own position.
                           return std::string(1, "NMSZH"[p.param]);
                         });

// The library's own objects on a frame whose base InitInstance refuses.
TEST_F(FakeFixture, ARefusedLoadFailsInTheLoaderShutsDownOnceAndCallsNothing) {
  // Passing null deletes the variable, so a count left by an earlier load cannot be taken for this
  // one's.
  SetEnvironmentVariableA("QELT_FRAME_EXIT_INSTANCES", nullptr);
  void *const callerState = AfxGetModuleState();
  SetLastError(0);
  HMODULE module = LoadLibraryA("QELTSCardCertRefusing.dll");
  // Read at once, before any other call can replace the loader's code.
  const DWORD error = GetLastError();
  EXPECT_EQ(module, nullptr);
  if (module != nullptr) FreeLibrary(module);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_DLL_INIT_FAILED));
  EXPECT_EQ(AfxGetModuleState(), callerState);
  // Starts empty so that a missing variable, which leaves no count to copy, fails the comparison
  // with "1".
  char exits[16] = "";
  GetEnvironmentVariableA("QELT_FRAME_EXIT_INSTANCES", exits, sizeof exits);
  EXPECT_STREQ(exits, "1") << "ExitInstance runs once, the loader's detach included";
  EXPECT_TRUE(fake::Calls().empty());
}

}  // namespace
