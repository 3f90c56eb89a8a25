// Command APDUs of any shape fed to the virtual family-M card: it must answer
// every one with at most 256 data bytes and a status word, never throw, and
// always produce a stored state that it can load again. Input layout:
// fuzz/README.md.
#include "VirtualCard.h"

#include <stdio.h>
#include <stdlib.h>

#include <exception>
#include <vector>

#include "CardState.h"
#include "FuzzInput.h"

namespace {

constexpr uint8_t kReset = 0xFF;
constexpr uint8_t kStateRoundTrip = 0xFE;
constexpr uint8_t kLongCommand = 0xFD;
constexpr size_t kMaxAnswer = qsim::VirtualCard::kMaxResponseData + 2;
constexpr int kMaxCommands = 64;

// Digits, so that the library's encoding and the card agree.
const nlohmann::json &InitialState() {
  static const nlohmann::json state =
      qsim::MakeMCardState("1234", "87654321", "Fuzzed container", 3);
  return state;
}

bool IsStatusByte(uint8_t sw1) {
  return (sw1 >= 0x61 && sw1 <= 0x6F) || (sw1 >= 0x90 && sw1 <= 0x9F);
}

void Run(qeltfuzz::FuzzInput &in) {
  qsim::VirtualCard card(InitialState());
  for (int i = 0; i < kMaxCommands && !in.empty(); ++i) {
    const uint8_t kind = in.Byte();
    if (kind == kReset) {
      card.Reset();
      continue;
    }
    if (kind == kStateRoundTrip) {
      const nlohmann::json saved = card.SaveState();
      card.LoadState(saved);
      qsim::VirtualCard reloaded(saved);
      QELT_FUZZ_CHECK(reloaded.SaveState() == saved);
      continue;
    }
    const size_t length = kind == kLongCommand ? kLongCommand + in.Byte() : kind;
    // A buffer of exactly the command's size, so that reading past it shows.
    const std::vector<uint8_t> apdu = in.Bytes(length);
    const std::vector<uint8_t> answer = card.Transmit(apdu.data(), apdu.size());
    QELT_FUZZ_CHECK(answer.size() >= 2 && answer.size() <= kMaxAnswer);
    QELT_FUZZ_CHECK(IsStatusByte(answer[answer.size() - 2]));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  qeltfuzz::FuzzInput in(data, size);
  try {
    Run(in);
  } catch (const std::exception &e) {
    // Neither a command nor its own stored state may make the card throw.
    fprintf(stderr, "virtual card threw: %s\n", e.what());
    abort();
  }
  return 0;
}
