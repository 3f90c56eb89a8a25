// The reader driver: its five functions served by one reader set, chosen
// once per process (QELT_READER, else the key bay's setting).
#include "MwUsbD.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <exception>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

#include "ApduTrace.h"
#include "Bay.h"
#include "ReaderBackend.h"
#include "VirtualReaders.h"

namespace {

// What a mode nobody knows gives: no slot, and every call refused, so that
// a misspelt setting is never quietly served by the other reader set.
class RefusedReaders final : public mwusbd::ReaderBackend {
 public:
  uint16_t GetDevState(char *deviceState) override {
    if (deviceState != nullptr) memset(deviceState, '0', qelt::DEVICE_STATE_CAPACITY);
    return Code();
  }
  uint16_t Init(int32_t, int32_t, uint32_t *readerHandle) override {
    if (readerHandle != nullptr) *readerHandle = 0;
    return Code();
  }
  uint16_t Reset(uint32_t, uint8_t *, uint32_t *atrLength) override {
    if (atrLength != nullptr) *atrLength = 0;
    return Code();
  }
  int32_t Protocol(uint32_t, uint32_t, const uint8_t *, uint32_t *responseLength,
                   uint8_t *) override {
    if (responseLength != nullptr) *responseLength = 0;
    return static_cast<int32_t>(qelt::READER_INTERNAL_ERROR);
  }
  int32_t Close(uint32_t) override { return static_cast<int32_t>(qelt::READER_INTERNAL_ERROR); }

 private:
  static uint16_t Code() { return static_cast<uint16_t>(qelt::READER_INTERNAL_ERROR & 0xFFFF); }
};

// "virtual" or "pcsc"; throws, naming where the value came from, for any
// other. Reading the setting never creates a bay.
std::string ChosenMode() {
  if (const char *env = getenv("QELT_READER"); env != nullptr && *env != '\0') {
    const std::string mode = env;
    if (mode == "virtual" || mode == "pcsc") return mode;
    throw std::runtime_error("QELT_READER: unknown reader mode \"" + mode + "\" (virtual or pcsc)");
  }
  std::filesystem::path dir;
  try {
    dir = qsim::Bay::DefaultDir();
  } catch (const std::exception &) {
    return "virtual";  // no bay to hold a setting
  }
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) return "virtual";
  return qsim::Bay(dir).ReaderMode();
}

mwusbd::ReaderBackend &Readers() {
  // Never destroyed: a call from another thread during exit still finds it.
  static mwusbd::ReaderBackend *const readers = []() -> mwusbd::ReaderBackend * {
    try {
      const std::string mode = ChosenMode();
      return (mode == "pcsc" ? mwusbd::MakePcscReaders() : mwusbd::MakeVirtualReaders()).release();
    } catch (const std::exception &e) {
      if (mwusbd::ApduTraceRequested())
        fprintf(stderr, "MwUsbD: reader mode: %s; every reader call fails\n", e.what());
      return new RefusedReaders;
    }
  }();
  return *readers;
}

uint16_t Status(uint32_t code) { return static_cast<uint16_t>(code & 0xFFFF); }

}  // namespace

extern "C" {

uint16_t QELT_CALL Mw_GetDevState(char *deviceState) {
  try {
    return Readers().GetDevState(deviceState);
  } catch (...) {
    return Status(qelt::READER_INTERNAL_ERROR);
  }
}

uint16_t QELT_CALL mw_init(int32_t slotIndex, int32_t mode, uint32_t *readerHandle) {
  try {
    return Readers().Init(slotIndex, mode, readerHandle);
  } catch (...) {
    return Status(qelt::READER_INTERNAL_ERROR);
  }
}

uint16_t QELT_CALL mw_reset(uint32_t readerHandle, uint8_t *atr, uint32_t *atrLength) {
  try {
    return Readers().Reset(readerHandle, atr, atrLength);
  } catch (...) {
    return Status(qelt::READER_INTERNAL_ERROR);
  }
}

int32_t QELT_CALL mw_protocol(uint32_t readerHandle, uint32_t commandLength, const uint8_t *command,
                              uint32_t *responseLength, uint8_t *response) {
  try {
    return Readers().Protocol(readerHandle, commandLength, command, responseLength, response);
  } catch (...) {
    if (responseLength != nullptr) *responseLength = 0;
    return static_cast<int32_t>(qelt::READER_INTERNAL_ERROR);
  }
}

int32_t QELT_CALL mw_close(uint32_t readerHandle) {
  try {
    return Readers().Close(readerHandle);
  } catch (...) {
    return static_cast<int32_t>(qelt::READER_INTERNAL_ERROR);
  }
}

}  // extern "C"
