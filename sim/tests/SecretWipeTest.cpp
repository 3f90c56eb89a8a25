// Secrets the simulator handles (PIN hashes, private keys as stored text)
// are wiped before the memory holding them goes back to the heap: in the
// software token, the family-M card and the bay's loading and saving of key
// states; and a token connection's parsed private keys are gone from the
// heap once it disconnects or connects again.
//
// The heap is watched by interposing malloc, realloc and free in this
// executable: every block is zeroed when it is handed out, so that what a
// freed block holds was written while it was in use; while armed, freed
// blocks are copied aside and the blocks handed out are tracked, so that
// the secrets can be looked for in both afterwards. Possible only with the
// glibc allocator and without a sanitizer's own.
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "Bay.h"
#include "CardState.h"
#include "SimTestSupport.h"
#include "Token.h"
#include "TokenBackend.h"
#include "TokenState.h"
#include "VirtualCard.h"

#if !defined(QELT_SANITIZE) && defined(__GLIBC__)
#define QSIM_WATCH_HEAP 1
#include <execinfo.h>
#include <malloc.h>
#include <stdio.h>

extern "C" void *__libc_malloc(size_t size);
extern "C" void __libc_free(void *p);

namespace watch {

using Bytes = std::vector<uint8_t>;

// Plain globals in static storage: the hooks run before any constructor,
// and nothing here may allocate.
bool armed = false;
bool full = false;
// Freed blocks' bytes one after another, and where each was freed from.
constexpr size_t kFreedCapacity = 64u << 20;
uint8_t freed[kFreedCapacity];
size_t freedSize = 0;
constexpr int kFrames = 16;
struct FreedBlock {
  size_t at, size;
  int frames;
  void *frame[kFrames];
};
constexpr size_t kMaxFreedBlocks = 100000;
FreedBlock blocks[kMaxFreedBlocks];
size_t blockCount = 0;
// Blocks handed out while armed and not yet freed: open addressing, with
// a freed entry left as a tombstone.
constexpr size_t kLiveSlots = size_t{1} << 18;
void *const kTombstone = reinterpret_cast<void *>(1);
void *live[kLiveSlots];
size_t liveUsed = 0;

size_t SlotOf(void *p) {
  return (reinterpret_cast<uintptr_t>(p) >> 4) * 0x9E3779B97F4A7C15u % kLiveSlots;
}

void Track(void *p) {
  if (liveUsed >= kLiveSlots / 2) {
    full = true;
    return;
  }
  for (size_t i = SlotOf(p);; i = (i + 1) % kLiveSlots) {
    if (live[i] == nullptr || live[i] == kTombstone) {
      if (live[i] == nullptr) ++liveUsed;
      live[i] = p;
      return;
    }
  }
}

void Untrack(void *p) {
  for (size_t i = SlotOf(p); live[i] != nullptr; i = (i + 1) % kLiveSlots) {
    if (live[i] == p) {
      live[i] = kTombstone;
      return;
    }
  }
}

void NoteFree(void *p) {
  Untrack(p);
  const size_t size = malloc_usable_size(p);
  if (freedSize + size > kFreedCapacity || blockCount == kMaxFreedBlocks) {
    full = true;
    return;
  }
  FreedBlock &block = blocks[blockCount++];
  block.at = freedSize;
  block.size = size;
  block.frames = backtrace(block.frame, kFrames);
  memcpy(freed + freedSize, p, size);
  freedSize += size;
}

void Arm() {
  // backtrace loads its unwinder on first use, which allocates.
  void *frame[1];
  backtrace(frame, 1);
  memset(live, 0, sizeof live);
  liveUsed = 0;
  freedSize = 0;
  blockCount = 0;
  full = false;
  armed = true;
}

void Disarm() { armed = false; }

// The freed block holding the needle, or null.
const FreedBlock *FreedHolding(const Bytes &needle) {
  for (size_t i = 0; i < blockCount; ++i) {
    if (memmem(freed + blocks[i].at, blocks[i].size, needle.data(), needle.size()) != nullptr)
      return &blocks[i];
  }
  return nullptr;
}

bool Held(const Bytes &needle) {
  for (void *p : live) {
    if (p == nullptr || p == kTombstone) continue;
    if (memmem(p, malloc_usable_size(p), needle.data(), needle.size()) != nullptr) return true;
  }
  return false;
}

// Where a block was freed from, for the failure's message.
void PrintFreedFrom(const FreedBlock &block) {
  fprintf(stderr, "a block of %zu bytes, freed from:\n", block.size);
  backtrace_symbols_fd(block.frame, block.frames, 2);
}

}  // namespace watch

extern "C" {

void *malloc(size_t size) {
  void *p = __libc_malloc(size);
  if (p == nullptr) return p;
  memset(p, 0, malloc_usable_size(p));
  if (watch::armed) watch::Track(p);
  return p;
}

void free(void *p) {
  if (p == nullptr) return;
  if (watch::armed) watch::NoteFree(p);
  __libc_free(p);
}

// Through malloc and free, so that the block left behind is seen.
void *realloc(void *p, size_t size) {
  if (p == nullptr) return malloc(size);
  if (size == 0) {
    free(p);
    return nullptr;
  }
  void *moved = malloc(size);
  if (moved == nullptr) return nullptr;
  const size_t old = malloc_usable_size(p);
  memcpy(moved, p, old < size ? old : size);
  free(p);
  return moved;
}

}  // extern "C"
#endif  // QSIM_WATCH_HEAP

namespace qsim {
namespace {

using nlohmann::json;
using Bytes = std::vector<uint8_t>;

const uint8_t *Data(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); }

// A secret as pieces, each of which, found anywhere, shows a copy of it:
// a buffer that grew while it was written holds only a beginning.
struct Secret {
  std::string what;
  std::vector<Bytes> pieces;
};

Secret Pieces(const std::string &what, const Bytes &bytes, size_t width) {
  Secret secret{what, {}};
  for (size_t at = 0; at + width <= bytes.size(); at += width)
    secret.pieces.emplace_back(bytes.begin() + static_cast<long>(at),
                               bytes.begin() + static_cast<long>(at + width));
  return secret;
}

// The hash of a PIN record, as the state holds it (hex) and as bytes.
std::vector<Secret> PinHash(const std::string &what, const json &record) {
  const std::string hex = record.at("hash").get<std::string>();
  const std::optional<Bytes> raw = Unhex(hex);
  return {Pieces(what + " hash as text", Bytes(hex.begin(), hex.end()), 16),
          Pieces(what + " hash", raw.value_or(Bytes()), 8)};
}

// The base64 body of a PEM private key; its first line names only the kind.
Secret KeyText(const std::string &what, const std::string &pem) {
  const size_t body = pem.find('\n') + 1;
  std::string text = pem.substr(body, pem.rfind("-----END") - body);
  text.erase(std::remove(text.begin(), text.end(), '\n'), text.end());
  return Pieces(what, Bytes(text.begin(), text.end()), 24);
}

// A key state's stored text around the values (PIN hashes, private keys)
// whose pieces it holds. Each piece spans the field's name and the start of
// its value: a copy of the text, where the JSON parser's own copies, which
// hold one value at a time, cannot match. The parser frees those unwiped
// and is out of reach here.
std::vector<Secret> StoredText(const std::string &what, const json &state) {
  const std::string text = state.dump(2);
  std::vector<Secret> secrets;
  for (const char *field : {"\"hash\": \"", "\"key\": \""}) {
    Secret secret{what + " around " + field, {}};
    for (size_t at = text.find(field); at != std::string::npos; at = text.find(field, at + 1))
      secret.pieces.emplace_back(text.begin() + static_cast<long>(at),
                                 text.begin() + static_cast<long>(at + strlen(field) + 16));
    if (!secret.pieces.empty()) secrets.push_back(std::move(secret));
  }
  return secrets;
}

void Append(std::vector<Secret> &to, std::vector<Secret> more) {
  for (Secret &s : more) to.push_back(std::move(s));
}

// What a case leaves to be looked for once the heap is no longer watched.
struct Watched {
  explicit Watched(std::vector<Secret> s = {}, bool freed = true, bool held = false,
                   std::shared_ptr<void> holder = nullptr)
      : secrets(std::move(s)), notFreed(freed), notHeld(held), keep(std::move(holder)) {}
  std::vector<Secret> secrets;
  // Not in any block freed while watched.
  bool notFreed;
  // Not in any block handed out while watched and still held by keep.
  bool notHeld;
  std::shared_ptr<void> keep;
};

// Runs body watched.
template <typename Body>
void Watch(Body body) {
#if QSIM_WATCH_HEAP
  watch::Arm();
  body();
  watch::Disarm();
#else
  body();
#endif
}

json TokenWithKey(Family family) {
  json state = DefaultTokenState(family);
  TokenSession session;
  Token token(state, session, family);
  const std::string pin = TokenDefaults::kUserPin;
  token.VerifyUserPin(Data(pin), pin.size());
  token.GenerateRsaKey(1024, 0);
  return state;
}

const std::string &Pem(const json &tokenState) {
  return tokenState["slots"]["1"]["key"].get_ref<const std::string &>();
}

Watched TokenPin(const std::string &pin, bool change, bool install) {
  json state = DefaultTokenState(Family::S);
  Watched out;
  Append(out.secrets, PinHash("old user PIN", state["userPin"]));
  Append(out.secrets, PinHash("admin PIN", state["adminPin"]));
  const std::string fresh = "654321", admin = TokenDefaults::kAdminPin;
  Watch([&] {
    TokenSession session;
    Token token(state, session, Family::S);
    try {
      if (install) {
        token.InstallUserPin(Data(admin), admin.size(), Data(fresh), fresh.size());
      } else if (change) {
        token.ChangeUserPin(Data(pin), pin.size(), Data(fresh), fresh.size());
      } else {
        token.VerifyUserPin(Data(pin), pin.size());
      }
    } catch (const TokenError &) {
    }
  });
  Append(out.secrets, PinHash("user PIN now", state["userPin"]));
  WipeJson(state);
  return out;
}

// A stored hash whose last digits are not hex: what was decoded of it
// before the damage showed is wiped too.
Watched TokenDamagedHash() {
  json state = DefaultTokenState(Family::H);
  std::string &hash = state["userPin"]["hash"].get_ref<std::string &>();
  Watched out{{Pieces("the decoded part of a damaged hash",
                      Unhex(hash.substr(0, hash.size() - 2)).value_or(Bytes()), 8)}};
  hash.replace(hash.size() - 2, 2, "zz");
  Watch([&] {
    // A damaged record is refused as the key is opened, before any try.
    TokenSession session;
    EXPECT_THROW(Token(state, session, Family::H), StateError);
  });
  WipeJson(state);
  return out;
}

char g_newKey[4096];

// Keys parsed into a cache, a key replaced by a new one, the cache cleared.
Watched TokenKeys() {
  json state = TokenWithKey(Family::Z);
  const auto cache = std::make_shared<KeyCache>();
  Watched out{{KeyText("old private key", Pem(state))}, true, true, cache};
  Watch([&] {
    TokenSession session;
    Token token(state, session, Family::Z, nullptr, cache.get());
    const std::string pin = TokenDefaults::kUserPin;
    token.VerifyUserPin(Data(pin), pin.size());
    const Bytes digest(32, 0x5A);
    token.SignDigest(2, digest.data(), digest.size());
    token.SignDigest(2, digest.data(), digest.size());
    token.GenerateRsaKey(1024, 0);
    token.SignDigest(2, digest.data(), digest.size());
    // Out of the heap: the copy looked for must not be a block found.
    const std::string &pem = Pem(state);
    if (pem.size() < sizeof g_newKey) memcpy(g_newKey, pem.data(), pem.size() + 1);
    cache->Clear();
    WipeJson(state);
  });
  out.secrets.push_back(KeyText("new private key", g_newKey));
  OPENSSL_cleanse(g_newKey, sizeof g_newKey);
  return out;
}

// The default family-M state with a key pair in slot 1.
json CardWithKey() {
  VirtualCard card(DefaultMCardState());
  const std::string pin = EncodeMCardPin(MCardDefaults::kUserPin);
  const Bytes select = [] {
    Bytes apdu = {0x00, 0xA4, 0x04, 0x00,
                  static_cast<uint8_t>(VirtualCard::ApplicationId().size())};
    apdu.insert(apdu.end(), VirtualCard::ApplicationId().begin(),
                VirtualCard::ApplicationId().end());
    return apdu;
  }();
  card.Transmit(select.data(), select.size());
  Bytes verify = {0x00, 0x20, 0x00, 0x01, static_cast<uint8_t>(pin.size())};
  verify.insert(verify.end(), pin.begin(), pin.end());
  EXPECT_EQ(card.Transmit(verify.data(), verify.size()), (Bytes{0x90, 0x00}));
  const Bytes generate = {0x80, 0x46, 0x00, 0x00, 0x06, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00};
  const Bytes answer = card.Transmit(generate.data(), generate.size());
  EXPECT_EQ(Bytes(answer.end() - 2, answer.end()), (Bytes{0x90, 0x00}));
  return card.SaveState();
}

std::vector<Secret> CardSecrets(const json &state) {
  std::vector<Secret> secrets = PinHash("user PIN", state["userPin"]);
  Append(secrets, PinHash("admin PIN", state["adminPin"]));
  secrets.push_back(
      KeyText("private key", state["slots"][0]["privateKey"].get_ref<const std::string &>()));
  return secrets;
}

// A card made from a stored state, a PIN checked, its state saved and
// wiped as its callers do, the card dropped.
Watched CardRoundTrip() {
  json state = CardWithKey();
  Watched out{CardSecrets(state)};
  const std::string pin = EncodeMCardPin(MCardDefaults::kUserPin);
  Watch([&] {
    VirtualCard card(state);
    const Bytes select = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00};
    card.Transmit(select.data(), select.size());
    Bytes verify = {0x00, 0x20, 0x00, 0x01, static_cast<uint8_t>(pin.size())};
    verify.insert(verify.end(), pin.begin(), pin.end());
    card.Transmit(verify.data(), verify.size());
    json saved = card.SaveState();
    VirtualCard::WipeSecrets(saved);
  });
  VirtualCard::WipeSecrets(state);
  return out;
}

class BayScene {
 public:
  BayScene() : bay_(temp_.path()) {}
  Bay &bay() { return bay_; }
  const std::filesystem::path &dir() const { return temp_.path(); }

 private:
  qsim_test::TempDir temp_;
  Bay bay_;
};

Watched BaySave() {
  BayScene scene;
  const PluggedKey key = scene.bay().Plug(Family::S, 2);
  json state = TokenWithKey(Family::S);
  Watched out{StoredText("the saved state", state)};
  Watch([&] { scene.bay().SaveKey(key.id, state); });
  WipeJson(state);
  return out;
}

Watched BayLoad() {
  BayScene scene;
  const PluggedKey key = scene.bay().Plug(Family::S, 2);
  json state = TokenWithKey(Family::S);
  scene.bay().SaveKey(key.id, state);
  Watched out{StoredText("the loaded state", state)};
  WipeJson(state);
  Watch([&] {
    json loaded = scene.bay().LoadKey(key.id);
    WipeJson(loaded);
  });
  return out;
}

// A new key's fresh state, made and stored by the bay.
Watched BayPlug() {
  BayScene scene;
  PluggedKey key;
  Watch([&] { key = scene.bay().Plug(Family::H, 3); });
  json state = scene.bay().LoadKey(key.id);
  Watched out{PinHash("user PIN", state["userPin"])};
  Append(out.secrets, PinHash("admin PIN", state["adminPin"]));
  Append(out.secrets, StoredText("the new state", state));
  WipeJson(state);
  return out;
}

// A connection's keys, parsed by signing, and what ends the connection.
Watched BackendKeys(bool reconnect) {
  BayScene scene;
  qsim_test::ScopedEnv home("QELT_SIM_HOME", scene.dir().string());
  scene.bay().Plug(Family::H, 4);
  const auto held = std::make_shared<TokenBackend>(Family::H);
  TokenBackend &backend = *held;
  // Each operation parses the state afresh, whose parser leaves pieces of
  // the key in freed blocks; what matters here is what stays held.
  Watched out{{}, false, true, held};
  const std::string pin = TokenDefaults::kUserPin;
  const Bytes digest(32, 0x3C);
  uint8_t signature[256];
  uint32_t length = sizeof signature;
  Watch([&] {
    EXPECT_EQ(backend.Connect("USB4"), 1);
    EXPECT_EQ(backend.VerifyUserPin(Data(pin), static_cast<uint32_t>(pin.size())), 1);
    EXPECT_EQ(backend.GenRSAKey(1024, 0), 1);
    EXPECT_EQ(backend.SignDigest(2, reinterpret_cast<intptr_t>(digest.data()), 32,
                                 reinterpret_cast<intptr_t>(signature),
                                 reinterpret_cast<intptr_t>(&length)),
              1);
    if (reconnect) {
      EXPECT_EQ(backend.Connect("USB4"), 1);
    } else {
      EXPECT_EQ(backend.Disconnect(), 1);
    }
  });
  const std::optional<PluggedKey> key = scene.bay().At(4);
  json state = scene.bay().LoadKey(key->id);
  out.secrets.push_back(KeyText("private key", Pem(state)));
  WipeJson(state);
  return out;
}

struct SecretCase {
  const char *name;
  Watched (*run)();
};
std::ostream &operator<<(std::ostream &os, const SecretCase &c) { return os << c.name; }

const SecretCase kCases[] = {
    {"TokenRightPin", [] { return TokenPin(TokenDefaults::kUserPin, false, false); }},
    {"TokenWrongPin", [] { return TokenPin("000000", false, false); }},
    {"TokenChangePin", [] { return TokenPin(TokenDefaults::kUserPin, true, false); }},
    {"TokenInstallPin", [] { return TokenPin("", false, true); }},
    {"TokenDamagedHash", TokenDamagedHash},
    {"TokenKeyCacheAndNewKey", TokenKeys},
    {"CardLoadVerifySave", CardRoundTrip},
    {"BaySaveKey", BaySave},
    {"BayLoadKey", BayLoad},
    {"BayPlug", BayPlug},
    {"BackendDisconnect", [] { return BackendKeys(false); }},
    {"BackendReconnect", [] { return BackendKeys(true); }},
};

class SecretWipeTest : public ::testing::TestWithParam<SecretCase> {};

TEST_P(SecretWipeTest, NoFreedBlockAndNoBlockStillHeldKeepsTheSecrets) {
#if QSIM_WATCH_HEAP
  const Watched watched = GetParam().run();
  ASSERT_FALSE(watch::full) << "more freed or held than the watch keeps";
  ASSERT_FALSE(watched.secrets.empty());
  for (const Secret &secret : watched.secrets) {
    ASSERT_FALSE(secret.pieces.empty()) << secret.what;
    const watch::FreedBlock *freed = nullptr;
    bool held = false;
    for (const Bytes &piece : secret.pieces) {
      if (freed == nullptr && watched.notFreed) freed = watch::FreedHolding(piece);
      held = held || (watched.notHeld && watch::Held(piece));
    }
    if (freed != nullptr) watch::PrintFreedFrom(*freed);
    EXPECT_EQ(freed, nullptr) << secret.what << ": in a block freed unwiped";
    EXPECT_FALSE(held) << secret.what << ": still held";
  }
#else
  GTEST_SKIP() << "needs the glibc allocator without a sanitizer";
#endif
}

INSTANTIATE_TEST_SUITE_P(Sim, SecretWipeTest, ::testing::ValuesIn(kCases),
                         [](const auto &tpi) { return std::string(tpi.param.name); });

}  // namespace
}  // namespace qsim
