// One APDU round trip through the library and the driver in PC/SC mode,
// against a raw SCardTransmit of the same command to the same card in the
// same run. Needs pcscd and qelt-vcard serving the first reader; run.sh
// beside this file sets both up on a fresh bay.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <winscard.h>

#include <chrono>
#include <string>
#include <vector>

#include "MwUsbD.h"
#include "PcscReaders.h"
#include "QELTSCardCert.h"

namespace {

const uint8_t kPin[] = {'1', '2', '3', '4', '5', '6'};
// VERIFY as the library sends it: digits pass its PIN encoding unchanged.
const uint8_t kVerify[] = {0x00, 0x20, 0x00, 0x01, 0x06, '1', '2', '3', '4', '5', '6'};
const uint8_t kGetRetries[] = {0x80, 0xCA, 0x00, 0x00, 0x01};

struct Chain {
  SCARDCONTEXT context = 0;
  SCARDHANDLE raw = 0;
  const SCARD_IO_REQUEST *pci = nullptr;
  uint32_t driver = 0;
  bool ready = false;
  std::string error;
};

Chain &TheChain() {
  static Chain chain = [] {
    Chain c;
    // Detection resets the card, which a shared connection opened before it
    // would have to acknowledge: the other two connect afterwards.
    if (QELT_InitSCard() != 1 || QELT_GetKeyType() != KEY_TYPE_MCARD) {
      c.error = "the library found no family-M key (is qelt-vcard serving the first reader?)";
      return c;
    }
    if (mw_init(0, 1, &c.driver) != 0) {
      c.error = "mw_init failed";
      return c;
    }
    mwusbd::PcscListing listing = mwusbd::ListPcscReaders();
    if (!listing.ok || listing.readers.empty()) {
      c.error = "no PC/SC reader: " + listing.error;
      return c;
    }
    DWORD protocol = 0;
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &c.context) !=
            SCARD_S_SUCCESS ||
        SCardConnect(c.context, listing.readers[0].name.c_str(), SCARD_SHARE_SHARED,
                     SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &c.raw, &protocol) != SCARD_S_SUCCESS) {
      c.error = "raw SCardConnect failed";
      return c;
    }
    c.pci = protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
    c.ready = true;
    return c;
  }();
  return chain;
}

bool Ready(benchmark::State &state) {
  if (TheChain().ready) return true;
  state.SkipWithError(TheChain().error.c_str());
  return false;
}

void Raw(benchmark::State &state, const uint8_t *command, size_t length) {
  if (!Ready(state)) return;
  Chain &chain = TheChain();
  BYTE response[258];
  for (auto _ : state) {
    DWORD received = sizeof response;
    if (SCardTransmit(chain.raw, chain.pci, command, static_cast<DWORD>(length), nullptr, response,
                      &received) != SCARD_S_SUCCESS ||
        received < 2 || response[received - 2] != 0x90) {
      state.SkipWithError("raw exchange failed");
      break;
    }
  }
}

void Driver(benchmark::State &state, const uint8_t *command, size_t length) {
  if (!Ready(state)) return;
  uint8_t response[512];
  for (auto _ : state) {
    uint32_t received = sizeof response;
    mw_protocol(TheChain().driver, static_cast<uint32_t>(length), command, &received, response);
    if (received < 2 || response[received - 2] != 0x90) {
      state.SkipWithError("driver exchange failed");
      break;
    }
  }
}

void BM_Raw_Verify(benchmark::State &state) { Raw(state, kVerify, sizeof kVerify); }
void BM_Driver_Verify(benchmark::State &state) { Driver(state, kVerify, sizeof kVerify); }
void BM_Library_Verify(benchmark::State &state) {
  if (!Ready(state)) return;
  for (auto _ : state) {
    if (QELT_SCardVerifyUserPin(kPin, sizeof kPin) != 1) {
      state.SkipWithError("library verify failed");
      break;
    }
  }
}
void BM_Raw_GetRetries(benchmark::State &state) { Raw(state, kGetRetries, sizeof kGetRetries); }
void BM_Driver_GetRetries(benchmark::State &state) {
  Driver(state, kGetRetries, sizeof kGetRetries);
}

// Both in one loop, alternating, so that a change of load on the machine
// falls on both alike: the ratio counter is the figure to hold to 1.05.
void BM_Paired_LibraryOverRaw_Verify(benchmark::State &state) {
  if (!Ready(state)) return;
  Chain &chain = TheChain();
  using Clock = std::chrono::steady_clock;
  Clock::duration raw{}, library{};
  BYTE response[258];
  // The side that goes first alternates from one iteration to the next.
  bool rawFirst = true;
  for (auto _ : state) {
    LONG rv = SCARD_S_SUCCESS;
    auto timeRaw = [&] {
      const auto t0 = Clock::now();
      DWORD received = sizeof response;
      rv = SCardTransmit(chain.raw, chain.pci, kVerify, sizeof kVerify, nullptr, response,
                         &received);
      raw += Clock::now() - t0;
    };
    int32_t verified = 0;
    auto timeLibrary = [&] {
      const auto t0 = Clock::now();
      verified = QELT_SCardVerifyUserPin(kPin, sizeof kPin);
      library += Clock::now() - t0;
    };
    if (rawFirst) {
      timeRaw();
      timeLibrary();
    } else {
      timeLibrary();
      timeRaw();
    }
    rawFirst = !rawFirst;
    if (rv != SCARD_S_SUCCESS || verified != 1) {
      state.SkipWithError("exchange failed");
      break;
    }
  }
  const double rawUs = std::chrono::duration<double, std::micro>(raw).count();
  const double libraryUs = std::chrono::duration<double, std::micro>(library).count();
  const double n = static_cast<double>(state.iterations());
  if (n > 0 && rawUs > 0) {
    state.counters["raw_us"] = rawUs / n;
    state.counters["library_us"] = libraryUs / n;
    state.counters["ratio"] = libraryUs / rawUs;
  }
}

BENCHMARK(BM_Paired_LibraryOverRaw_Verify)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Raw_Verify)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Driver_Verify)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Library_Verify)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Raw_GetRetries)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Driver_GetRetries)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  // The driver picks its reader set at its first call.
  setenv("QELT_READER", "pcsc", 1);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Chain &chain = TheChain();
  if (chain.raw != 0) SCardDisconnect(chain.raw, SCARD_LEAVE_CARD);
  if (chain.context != 0) SCardReleaseContext(chain.context);
  if (chain.driver != 0) mw_close(chain.driver);
  QELT_ExitSCard();
  return chain.ready ? 0 : 1;
}
