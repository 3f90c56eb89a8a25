// What a family-M card answers, fed to the library's card commands: PIN
// verify and change, the retry read after a failed install, and the
// container name read. A replaying reader driver serves the answer to reset
// and then one response per command; a model of the library's contract
// judges every result. Input layout: fuzz/README.md.
#include <string.h>

#include <vector>

#include "Backends.h"
#include "CardExchange.h"
#include "FuzzInput.h"
#include "KeyState.h"
#include "MwUsbD.h"
#include "QELTSCardCert.h"
#include "wincompat.h"

namespace {

using qeltfuzz::FuzzInput;

constexpr uint32_t kReaderHandle = 0x0000BEEF;
constexpr uint32_t kCardHandle = 0x00C0FFEE;
constexpr uint32_t kCapacity = qelt::CARD_RESPONSE_CAPACITY;
// Bounds the work of a long input; a short one ends the loop earlier, since every operation takes
// at least its selector byte.
constexpr int kMaxOperations = 64;

// How the replaying driver answers one command.
enum ResponseMode : uint8_t {
  // The values match the two low bits of the mode byte, so every byte selects one of the four
  // modes.
  kReportWritten = 0,  // writes a block, reports what it wrote
  kReportGiven = 1,    // writes a block, reports a length of its own
  kWriteNothing = 2,   // leaves buffer and length as they came
  kKeepLength = 3,     // writes a block, leaves the length as it came
};

// One exchange as the library saw it when the driver returned.
struct Exchange {
  // The buffer is kept whole, so results can be judged past the reported length. With kReportGiven
  // that length can be any 32-bit number and must be range-checked before it is used as an index.
  std::vector<uint8_t> command;
  uint8_t buffer[kCapacity];
  uint32_t length;
};

// The driver callbacks take no context argument, so they share these globals with the model. This
// one points at a local of LLVMFuzzerTestOneInput and is valid only during that call.
FuzzInput *g_input = nullptr;
// Cleared before each operation, so its size counts the commands of that operation alone.
std::vector<Exchange> g_exchanges;
int32_t g_installResult = 0;
bool g_installCalled = false;

bool StatusOk(const Exchange &e) {
  // The length is tested first, which keeps both indexes inside the buffer.
  return e.length >= 2 && e.length <= kCapacity && e.buffer[e.length - 2] == 0x90 &&
         e.buffer[e.length - 1] == 0x00;
}

// A length that leaves no status word inside the buffer records nothing.
uint16_t StatusWord(const Exchange &e) {
  if (e.length < 2 || e.length > kCapacity) return 0;
  // High byte first: a response ending in 63 C2 gives 0x63C2.
  return static_cast<uint16_t>(e.buffer[e.length - 2] << 8 | e.buffer[e.length - 1]);
}

template <size_t N>
std::vector<uint8_t> Bytes(const uint8_t (&bytes)[N]) {
  return std::vector<uint8_t>(bytes, bytes + N);
}

// The encoding the card expects, written out independently of the library.
uint8_t Encode(uint8_t byte) {
  // The halves are folded separately: 0x3F becomes 0x36 because 15 - 9 is 6, while the digits 0x30
  // to 0x39 pass unchanged.
  uint8_t high = byte >> 4, low = byte & 0x0F;
  if (high > 9) high -= 9;
  if (low > 9) low -= 9;
  return static_cast<uint8_t>(high << 4 | low);
}

struct Pin {
  std::vector<uint8_t> bytes;  // exactly the low byte of the length, so over-reads show
  uint32_t length = 0;
  bool null = false;
  const uint8_t *pointer() const { return null ? nullptr : bytes.data(); }
  uint32_t count() const { return length & 0xFF; }
  // Leaves null out on purpose: a null pointer with a good length is also refused, but Refused
  // demands the bad-length error only for a bad length.
  bool valid() const { return count() >= 2 && count() <= 6; }
};

Pin ReadPin(FuzzInput &in) {
  Pin pin;
  const uint8_t flags = in.Byte();
  const uint8_t low = in.Byte();
  pin.null = (flags & 1) != 0;
  // Bit 0 of flags is the null flag and the other seven become bits 8 to 14 of the length. Flags
  // 0x03 and low 4 give a null pointer with length 0x104, whose count is still 4.
  pin.length = low | static_cast<uint32_t>(flags >> 1) << 8;
  pin.bytes.resize(low);
  const std::vector<uint8_t> given = in.Bytes(low);
  // When the input ends early, the zeros from resize stand in for the rest, so bytes still holds
  // count() bytes. The test avoids a memcpy from an empty vector's pointer.
  if (!given.empty()) memcpy(pin.bytes.data(), given.data(), given.size());
  return pin;
}

void AppendEncoded(std::vector<uint8_t> &command, const Pin &pin) {
  for (uint32_t i = 0; i < pin.count(); ++i) command.push_back(Encode(pin.bytes[i]));
}

// Predicts what the library must do. Each operation calls the library first, then derives the
// expected commands, result and last status from bound_ and the recorded exchanges.
class Model {
 public:
  void Bind() {
    bound_ = true;
    lastStatus_ = 0;
  }
  // Leaves lastStatus_ alone, so the library's remembered status is expected to survive
  // QELT_ExitSCard until the next Bind.
  void Release() { bound_ = false; }

  void CheckLastStatus() const { QELT_FUZZ_CHECK(qelt::KeyState.lastStatus == lastStatus_); }

  void Verify(FuzzInput &in) {
    const Pin pin = ReadPin(in);
    const int32_t result = QELT_SCardVerifyUserPin(pin.pointer(), pin.length);
    // Even a refused call forgets the earlier status; PinCommandSent sets a new one only when the
    // card reports failure.
    lastStatus_ = 0;
    if (!bound_ || !pin.valid() || pin.null) {
      Refused(result, pin.valid());
      return;
    }
    // For the PIN "1234" the header is followed by 04 31 32 33 34.
    std::vector<uint8_t> expected = Bytes(qelt::APDU_VERIFY_PIN_HEADER);
    expected.push_back(static_cast<uint8_t>(pin.count()));
    AppendEncoded(expected, pin);
    PinCommandSent(result, expected);
  }

  void Change(FuzzInput &in) {
    const Pin oldPin = ReadPin(in);
    const Pin newPin = ReadPin(in);
    const int32_t result =
        QELT_SCardChangeUserPin(oldPin.pointer(), oldPin.length, newPin.pointer(), newPin.length);
    lastStatus_ = 0;
    const bool lengthsValid = oldPin.valid() && newPin.valid();
    if (!bound_ || !lengthsValid || oldPin.null || newPin.null) {
      Refused(result, lengthsValid);
      return;
    }
    std::vector<uint8_t> expected = Bytes(qelt::APDU_CHANGE_PIN_HEADER);
    // The extra one is the 0xFF separator: PINs of 4 and 6 bytes give 11. Valid PINs give at most
    // 13, so the sum fits in a byte.
    expected.push_back(static_cast<uint8_t>(oldPin.count() + newPin.count() + 1));
    AppendEncoded(expected, oldPin);
    expected.push_back(0xFF);
    AppendEncoded(expected, newPin);
    PinCommandSent(result, expected);
  }

  void Install(FuzzInput &in) {
    // Read as signed, so negative install results occur too; only zero leads on to the retry read.
    g_installResult = static_cast<int8_t>(in.Byte());
    g_installCalled = false;
    const int32_t result = QELT_SCardInstallUserPin(11, 22, 33, 44);
    lastStatus_ = 0;
    // Result 0 also means a successful install, so g_installCalled is what shows that an unbound
    // call never reached the card.
    if (!bound_) {
      QELT_FUZZ_CHECK(result == 0 && !g_installCalled && g_exchanges.empty());
      return;
    }
    QELT_FUZZ_CHECK(g_installCalled);
    if (g_installResult != 0) {
      QELT_FUZZ_CHECK(result == g_installResult && g_exchanges.empty());
      return;
    }
    QELT_FUZZ_CHECK(result == 0);
    QELT_FUZZ_CHECK(g_exchanges.size() == 1);
    // A response C3 63 90 00 records 0x63C3, from which PinTimes expects 3 tries. A bare 90 00
    // passes StatusOk too and records 0x0090, from which PinTimes expects failure.
    const Exchange &e = g_exchanges[0];
    QELT_FUZZ_CHECK(e.command == Bytes(qelt::APDU_GET_PIN_RETRIES));
    // The counter byte first, read as the low byte.
    if (StatusOk(e)) lastStatus_ = static_cast<uint16_t>(e.buffer[0] | e.buffer[1] << 8);
  }

  void ContainerName() {
    uint8_t *name = new uint8_t[qelt::CONTAINER_NAME_LENGTH];
    // A known fill shows whether a failed read left the caller's buffer untouched.
    memset(name, 0xA5, qelt::CONTAINER_NAME_LENGTH);
    const int32_t result = QELT_GetContainerName(name);
    const std::vector<uint8_t> sequence[] = {
        Bytes(qelt::APDU_SELECT_MF), Bytes(qelt::APDU_SELECT_1003), Bytes(qelt::APDU_SELECT_000A),
        Bytes(qelt::APDU_READ_CONTAINER)};
    // Without a card the loop is skipped and the failure branch below applies.
    bool passed = bound_;
    if (!bound_) QELT_FUZZ_CHECK(g_exchanges.empty());
    for (size_t i = 0; passed && i < 4; ++i) {
      QELT_FUZZ_CHECK(g_exchanges.size() > i);
      QELT_FUZZ_CHECK(g_exchanges[i].command == sequence[i]);
      passed = StatusOk(g_exchanges[i]);
      // Nothing follows a failed exchange.
      if (!passed) QELT_FUZZ_CHECK(g_exchanges.size() == i + 1);
    }
    if (!passed) {
      QELT_FUZZ_CHECK(result == 0);
      for (size_t i = 0; i < qelt::CONTAINER_NAME_LENGTH; ++i) QELT_FUZZ_CHECK(name[i] == 0xA5);
    } else {
      QELT_FUZZ_CHECK(result == 1 && g_exchanges.size() == 4);
      // StatusOk held for this exchange, so length - 2 cannot wrap. With length 10 the record is
      // at indexes 2 to 7: name[0] to name[5] must match it, and from name[6] on a zero is
      // accepted as well.
      const Exchange &read = g_exchanges[3];
      for (size_t i = 0; i < qelt::CONTAINER_NAME_LENGTH; ++i) {
        // Record bytes are copied as they stand; past the record only the
        // cleared buffer or what the driver left there may show.
        if (2 + i < read.length - 2) {
          QELT_FUZZ_CHECK(name[i] == read.buffer[2 + i]);
        } else {
          QELT_FUZZ_CHECK(name[i] == 0 || name[i] == read.buffer[2 + i]);
        }
      }
    }
    delete[] name;
  }

  void PinTimes() {
    uint8_t *tries = new uint8_t(0xEE);
    const int32_t result = QELT_GetPinTimes(tries);
    // The tries come from the remembered status alone, without asking the card.
    QELT_FUZZ_CHECK(g_exchanges.empty());
    const uint8_t sw1 = static_cast<uint8_t>(lastStatus_ >> 8);
    if (lastStatus_ == qelt::SW_PIN_BLOCKED) {
      QELT_FUZZ_CHECK(result == 1 && *tries == 0);
    } else if (sw1 == 0x63 || sw1 == 0x90) {
      QELT_FUZZ_CHECK(result == 1 && *tries == (lastStatus_ & 0x0F));
    } else {
      QELT_FUZZ_CHECK(result == 0 && *tries == 0xEE);
    }
    delete tries;
  }

 private:
  void Refused(int32_t result, bool lengthsValid) {
    QELT_FUZZ_CHECK(result == 0);
    QELT_FUZZ_CHECK(g_exchanges.empty());
    if (bound_) {
      // The target sets the last error to 0 before each operation, so a nonzero value was set
      // during this one.
      QELT_FUZZ_CHECK(GetLastError() != 0);
      if (!lengthsValid) QELT_FUZZ_CHECK(GetLastError() == qelt::LAST_ERROR_BAD_PIN_LENGTH);
    }
  }

  void PinCommandSent(int32_t result, const std::vector<uint8_t> &expected) {
    QELT_FUZZ_CHECK(g_exchanges.size() == 1);
    const Exchange &e = g_exchanges[0];
    QELT_FUZZ_CHECK(e.command == expected);
    if (StatusOk(e)) {
      QELT_FUZZ_CHECK(result == 1);
    } else {
      QELT_FUZZ_CHECK(result == 0);
      // On success lastStatus_ keeps the 0 its caller stored.
      lastStatus_ = StatusWord(e);
    }
  }

  bool bound_ = false;
  uint16_t lastStatus_ = 0;
};

// g_input must be set before this runs, because mw_reset reads the answer to reset from it.
// Whatever bytes that yields, even none, the card must be recognised.
void Detect(Model &model) {
  QELT_FUZZ_CHECK(QELT_InitSCard() == 1);
  QELT_FUZZ_CHECK(QELT_GetKeyType() == KEY_TYPE_MCARD);
  model.Bind();
}

}  // namespace

extern "C" {

uint16_t QELT_CALL Mw_GetDevState(char *deviceState) {
  memcpy(deviceState, "1000000000", qelt::DEVICE_STATE_CAPACITY);
  return 0;
}

uint16_t QELT_CALL mw_init(int32_t slotIndex, int32_t, uint32_t *readerHandle) {
  QELT_FUZZ_CHECK(slotIndex == 0 && readerHandle != nullptr);
  *readerHandle = kReaderHandle;
  return 0;
}

// The answer to reset: one length byte, then that many bytes.
uint16_t QELT_CALL mw_reset(uint32_t readerHandle, uint8_t *atr, uint32_t *atrLength) {
  QELT_FUZZ_CHECK(readerHandle == kReaderHandle && atr != nullptr && atrLength != nullptr);
  const uint32_t capacity = *atrLength;
  QELT_FUZZ_CHECK(capacity <= qelt::ATR_CAPACITY);
  // Bytes beyond the capacity are consumed from the input but dropped.
  std::vector<uint8_t> block = g_input->Bytes(g_input->Byte());
  if (block.size() > capacity) block.resize(capacity);
  if (!block.empty()) memcpy(atr, block.data(), block.size());
  *atrLength = static_cast<uint32_t>(block.size());
  return 0;
}

int32_t QELT_CALL mw_protocol(uint32_t readerHandle, uint32_t commandLength, const uint8_t *command,
                              uint32_t *responseLength, uint8_t *response) {
  QELT_FUZZ_CHECK(readerHandle == kReaderHandle);
  QELT_FUZZ_CHECK(command != nullptr && commandLength >= 4 &&
                  commandLength <= qelt::CARD_COMMAND_CAPACITY);
  QELT_FUZZ_CHECK(responseLength != nullptr && response != nullptr);
  // Every exchange starts from a cleared buffer and the full capacity.
  QELT_FUZZ_CHECK(*responseLength == kCapacity);
  for (uint32_t i = 0; i < kCapacity; ++i) QELT_FUZZ_CHECK(response[i] == 0);

  Exchange e;
  e.command.assign(command, command + commandLength);
  // At the end of the input the mode is chosen explicitly, since a zero from Byte() would mean
  // kReportWritten. The untouched buffer then ends in 00 00 at full length, which counts as a
  // failed command.
  const uint8_t mode = g_input->empty() ? kWriteNothing : (g_input->Byte() & 3);
  if (mode != kWriteNothing) {
    const uint16_t blockSize = g_input->Uint16BigEndian();
    std::vector<uint8_t> block = g_input->Bytes(blockSize);
    // An honest driver: never past the capacity it was given.
    if (block.size() > *responseLength) block.resize(*responseLength);
    if (!block.empty()) memcpy(response, block.data(), block.size());
    if (mode == kReportWritten) *responseLength = static_cast<uint32_t>(block.size());
    // Read after the block and not clamped, so the library meets lengths of 0 and lengths beyond
    // its buffer.
    if (mode == kReportGiven) *responseLength = g_input->Uint32LittleEndian();
  }
  memcpy(e.buffer, response, kCapacity);
  e.length = *responseLength;
  g_exchanges.push_back(std::move(e));
  return 0;
}

int32_t QELT_CALL mw_close(uint32_t readerHandle) {
  QELT_FUZZ_CHECK(readerHandle == kReaderHandle);
  return 0;
}

uint32_t QELT_CALL InitMCard(uint32_t readerHandle) {
  QELT_FUZZ_CHECK(readerHandle == kReaderHandle);
  return kCardHandle;
}

int32_t QELT_CALL ExitMCard(uint32_t cardHandle) {
  QELT_FUZZ_CHECK(cardHandle == kCardHandle);
  return 1;
}

int32_t QELT_CALL MCardInstallUserPin(uint32_t cardHandle, intptr_t a1, intptr_t a2, intptr_t a3,
                                      intptr_t a4) {
  // Four different values reveal arguments that were swapped or lost on the way.
  QELT_FUZZ_CHECK(cardHandle == kCardHandle && a1 == 11 && a2 == 22 && a3 == 33 && a4 == 44);
  g_installCalled = true;
  return g_installResult;
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzInput in(data, size);
  g_input = &in;
  g_exchanges.clear();
  Model model;
  Detect(model);
  model.CheckLastStatus();
  for (int op = 0; op < kMaxOperations && !in.empty(); ++op) {
    g_exchanges.clear();
    SetLastError(0);
    switch (in.Byte() % 7) {
      case 0:
        model.Verify(in);
        break;
      case 1:
        model.Change(in);
        break;
      case 2:
        model.Install(in);
        break;
      case 3:
        model.ContainerName();
        break;
      case 4:
        model.PinTimes();
        break;
      // Later operations run without a card until selector 6 detects one again.
      case 5:
        QELT_ExitSCard();
        model.Release();
        break;
      default:
        QELT_ExitSCard();
        g_exchanges.clear();
        Detect(model);
        break;
    }
    model.CheckLastStatus();
  }
  // The library's state outlives this call, so it is released before the next input. After
  // selector 5 this is a repeated exit, which must be harmless.
  QELT_ExitSCard();
  g_input = nullptr;
  return 0;
}

}  // extern "C"
