// Stands in for the PC/SC reader set where it is not built: no reader,
// every open refused.
#include <string.h>

#include "ReaderBackend.h"
#include "VirtualReaders.h"

namespace mwusbd {
namespace {

class NoReaders : public ReaderBackend {
 public:
  uint16_t GetDevState(char *deviceState) override {
    if (deviceState == nullptr) return Status(qelt::READER_BAD_PARAMETER);
    memset(deviceState, '0', qelt::DEVICE_STATE_CAPACITY);
    return 0;
  }
  uint16_t Init(int32_t, int32_t, uint32_t *readerHandle) override {
    if (readerHandle != nullptr) *readerHandle = 0;
    return Status(qelt::READER_NO_CARD);
  }
  uint16_t Reset(uint32_t, uint8_t *, uint32_t *) override {
    return Status(qelt::READER_BAD_HANDLE);
  }
  int32_t Protocol(uint32_t, uint32_t, const uint8_t *, uint32_t *responseLength,
                   uint8_t *) override {
    if (responseLength != nullptr) *responseLength = 0;
    return static_cast<int32_t>(qelt::READER_BAD_HANDLE);
  }
  int32_t Close(uint32_t) override { return static_cast<int32_t>(qelt::READER_BAD_HANDLE); }

 private:
  static uint16_t Status(uint32_t code) { return static_cast<uint16_t>(code & 0xFFFF); }
};

}  // namespace

std::unique_ptr<ReaderBackend> MakePcscReaders() { return std::make_unique<NoReaders>(); }

}  // namespace mwusbd
