// The reader driver serves its five functions from one of these:
// the virtual readers of the key bay, or the PC/SC readers of the machine.
#ifndef MWUSBD_READERBACKEND_H
#define MWUSBD_READERBACKEND_H

#include <stdint.h>

#include <memory>

namespace mwusbd {

class ReaderBackend {
 public:
  virtual ~ReaderBackend() = default;
  // Each function has the contract of the driver function of the same name.
  virtual uint16_t GetDevState(char *deviceState /* DEVICE_STATE_CAPACITY bytes */) = 0;
  virtual uint16_t Init(int32_t slotIndex, int32_t mode, uint32_t *readerHandle) = 0;
  virtual uint16_t Reset(uint32_t readerHandle, uint8_t *atr, uint32_t *atrLength) = 0;
  virtual int32_t Protocol(uint32_t readerHandle, uint32_t commandLength, const uint8_t *command,
                           uint32_t *responseLength, uint8_t *response) = 0;
  virtual int32_t Close(uint32_t readerHandle) = 0;
};

// The readers of the simulator's key bay.
std::unique_ptr<ReaderBackend> MakeVirtualReaders();
// The machine's PC/SC readers, through pcsc-lite.
std::unique_ptr<ReaderBackend> MakePcscReaders();

}  // namespace mwusbd

#endif
