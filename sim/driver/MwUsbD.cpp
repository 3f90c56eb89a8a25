// The reader driver: its five functions served by one reader set, chosen
// once per process (QELT_READER, else the key bay's setting).
#include "MwUsbD.h"

#include <stdio.h>

#include <exception>
#include <memory>
#include <string>

#include "Bay.h"
#include "ReaderBackend.h"
#include "VirtualReaders.h"

namespace {

// The first call builds the set, and concurrent first calls wait for it. If a factory throws, the
// static stays unset, so the next call tries again.
qsim::ReaderBackend &Readers() {
  // Never destroyed: a call from another thread during exit still finds it.
  static qsim::ReaderBackend *const readers = [] {
    std::string mode = "virtual";
    try {
      mode = qsim::Bay().ReaderMode();
    } catch (const std::exception &e) {
      fprintf(stderr, "qsim driver: reader mode: %s; using the virtual readers\n", e.what());
    }
    // Any mode other than exactly "pcsc" gets the virtual readers.
    return (mode == "pcsc" ? qsim::MakePcscReaders() : qsim::MakeVirtualReaders()).release();
  }();
  return *readers;
}

// Keeps the low 16 bits for the functions with a 16-bit result: 0x00012345 becomes 0x2345.
uint16_t Status(uint32_t code) { return static_cast<uint16_t>(code & 0xFFFF); }

}  // namespace

extern "C" {

uint16_t QELT_CALL Mw_GetDevState(char *deviceState) {
  try {
    // Readers() is called inside the try because building the set can throw too, and no exception
    // may cross into a C caller.
    return Readers().GetDevState(deviceState);
  } catch (...) {
    return Status(qsim::kReaderInternalError);
  }
}

uint16_t QELT_CALL mw_init(int32_t slotIndex, int32_t mode, uint32_t *readerHandle) {
  try {
    return Readers().Init(slotIndex, mode, readerHandle);
  } catch (...) {
    return Status(qsim::kReaderInternalError);
  }
}

uint16_t QELT_CALL mw_reset(uint32_t readerHandle, uint8_t *atr, uint32_t *atrLength) {
  try {
    return Readers().Reset(readerHandle, atr, atrLength);
  } catch (...) {
    return Status(qsim::kReaderInternalError);
  }
}

int32_t QELT_CALL mw_protocol(uint32_t readerHandle, uint32_t commandLength, const uint8_t *command,
                              uint32_t *responseLength, uint8_t *response) {
  try {
    return Readers().Protocol(readerHandle, commandLength, command, responseLength, response);
  } catch (...) {
    // A caller that looks at the length despite the error then finds no response bytes to read.
    if (responseLength != nullptr) *responseLength = 0;
    return static_cast<int32_t>(qsim::kReaderInternalError);
  }
}

int32_t QELT_CALL mw_close(uint32_t readerHandle) {
  try {
    return Readers().Close(readerHandle);
  } catch (...) {
    // The result is 32 bits wide here, so the code is not cut by Status().
    return static_cast<int32_t>(qsim::kReaderInternalError);
  }
}

}  // extern "C"
