// The codes and sizes shared by the library, the outside libraries (real,
// simulated and fake), the reader driver and the tool, in one place: the
// backends' last-error codes, the reader driver's results, the card's status
// words and instruction codes, and the sizes of the buffers between them.
// The codes the library publishes stay in QELTSCardCert.h and are named
// here from there.
#ifndef QELT_BACKENDCODES_H
#define QELT_BACKENDCODES_H

#include <stddef.h>
#include <stdint.h>

#include "QELTSCardCert.h"

namespace qelt {

// Sizes.
constexpr uint32_t DEVICE_STATE_CAPACITY = 10;  // device-state string, bytes
constexpr uint32_t ATR_CAPACITY = 32;           // answer to reset, bytes
constexpr int SLOT_COUNT = 8;                   // USB slots 1 to 8: bytes 0 to 7 of the state
constexpr char DEVICE_PRESENT = '1';            // a device-state byte of an occupied slot
constexpr uint32_t CONTAINER_NAME_LENGTH = QELT_CONTAINER_NAME_LENGTH;
constexpr uint32_t PIN_LENGTH_MIN = QELT_PIN_LENGTH_MIN;
constexpr uint32_t PIN_LENGTH_MAX = QELT_PIN_LENGTH_MAX;
constexpr int CERT_SLOT_COUNT = 8;  // certificate numbers 1 to 8 of a key

// Last-error codes (docs/backends.md). Those of the card's PIN and file
// checks are its status words.
constexpr uint32_t LAST_ERROR_OUT_OF_MEMORY = QELT_ERROR_OUTOFMEMORY;
constexpr uint32_t LAST_ERROR_INVALID_PARAMETER = QELT_ERROR_INVALID_PARAMETER;
constexpr uint32_t LAST_ERROR_INSUFFICIENT_BUFFER = 122;
constexpr uint32_t LAST_ERROR_BAD_PIN_LENGTH = QELT_ERROR_BAD_PIN_LENGTH;
constexpr uint32_t LAST_ERROR_WRONG_PIN = 0x63C0;  // | tries left
constexpr uint32_t LAST_ERROR_PIN_BLOCKED = 0x6983;
constexpr uint32_t LAST_ERROR_PIN_NOT_VERIFIED = 0x6982;
constexpr uint32_t LAST_ERROR_NOT_FOUND = 0x6A82;
constexpr uint32_t LAST_ERROR_INVALID_DATA = 0x6A80;
constexpr uint32_t LAST_ERROR_INTERNAL = 0x80100001;
constexpr uint32_t LAST_ERROR_NO_KEY = 0x8010000C;
constexpr uint32_t LAST_ERROR_KEY_REMOVED = 0x80100069;
// Another program holds the key (a card's sharing violation): on the
// simulated keys, the bay stayed locked past its wait.
constexpr uint32_t LAST_ERROR_KEY_BUSY = 0x8010000B;

// A wrong-PIN code (63 CX, judged on its low 16 bits like the status word
// it came from) and the tries it reports.
constexpr bool IsWrongPinCode(uint32_t code) { return (code & 0xFFF0u) == LAST_ERROR_WRONG_PIN; }
constexpr uint32_t TRIES_LEFT_MASK = 0x0F;

// Results of the reader driver: the PC/SC codes, so that the virtual and the
// PC/SC readers are judged alike. The 16-bit statuses are the low bits of
// the code; mw_protocol and mw_close give the whole code.
constexpr uint32_t READER_OK = 0;
constexpr uint32_t READER_INTERNAL_ERROR = 0x80100001;    // bay files unreadable or unwritable
constexpr uint32_t READER_BAD_HANDLE = 0x80100003;        // unknown or closed reader handle
constexpr uint32_t READER_BAD_PARAMETER = 0x80100004;     // null address, slot out of range
constexpr uint32_t READER_BUFFER_TOO_SMALL = 0x80100008;  // answer or ATR beyond the capacity
constexpr uint32_t READER_NO_CARD = 0x8010000C;           // no family-M key in that slot
constexpr uint32_t READER_UNPOWERED = 0x80100067;         // mw_protocol before mw_reset
constexpr uint32_t READER_CARD_REMOVED = 0x80100069;      // the key left the slot since mw_init

// InitMCard's refusals: no card handle, but why.
constexpr uint32_t MCARD_REFUSED_NO_ANSWER = 0;
constexpr uint32_t MCARD_REFUSED_ERROR = 0x2001;
constexpr uint32_t MCARD_REFUSED_NOT_FAMILY_M = 0x2002;
constexpr uint32_t MCARD_REFUSED_BLANK = 0x2003;
constexpr bool IsMCardRefusal(uint32_t cardHandle) {
  return cardHandle == MCARD_REFUSED_NO_ANSWER ||
         (cardHandle >= MCARD_REFUSED_ERROR && cardHandle <= MCARD_REFUSED_BLANK);
}

// Card status words (SW1 SW2) of the family-M card (docs/virtual-card.md).
constexpr uint16_t SW_OK = 0x9000;
constexpr uint8_t SW1_OK = 0x90;            // 90 0X: the counter after a retry read
constexpr uint16_t SW_TRIES_LEFT = 0x63C0;  // 63 CX: X tries left
constexpr uint8_t SW1_TRIES_LEFT = 0x63;
constexpr uint16_t SW_END_OF_FILE = 0x6282;
constexpr uint16_t SW_WRONG_LENGTH = 0x6700;
constexpr uint16_t SW_CHAINING_UNSUPPORTED = 0x6884;
constexpr uint16_t SW_SECURITY_NOT_SATISFIED = 0x6982;
constexpr uint16_t SW_PIN_BLOCKED = 0x6983;
constexpr uint16_t SW_CONDITIONS_NOT_SATISFIED = 0x6985;
constexpr uint16_t SW_NO_CURRENT_EF = 0x6986;
constexpr uint16_t SW_WRONG_DATA = 0x6A80;
constexpr uint16_t SW_NOT_FOUND = 0x6A82;
constexpr uint16_t SW_NO_MEMORY = 0x6A84;
constexpr uint16_t SW_WRONG_P1P2 = 0x6A86;
constexpr uint16_t SW_REFERENCE_NOT_FOUND = 0x6A88;
constexpr uint16_t SW_WRONG_OFFSET = 0x6B00;
constexpr uint16_t SW_INS_UNSUPPORTED = 0x6D00;
constexpr uint16_t SW_CLA_UNSUPPORTED = 0x6E00;
constexpr uint16_t SW_NO_DIAGNOSIS = 0x6F00;

// The family-M application's identifier (SELECT by name).
constexpr uint8_t MCARD_AID[] = {0xF0, 0x51, 0x53, 0x49, 0x4D, 0x4D, 0x01};

// Command classes and instructions of the family-M card.
constexpr uint8_t CLA_ISO = 0x00;
constexpr uint8_t CLA_PROPRIETARY = 0x80;
constexpr uint8_t CLA_CHAINING = 0x10;  // more parts of this command follow
constexpr uint8_t CLA_PROPRIETARY_CHAINED = CLA_PROPRIETARY | CLA_CHAINING;
constexpr uint8_t CLA_READER = 0xFF;  // the reader's own pseudo-commands
constexpr uint8_t INS_SELECT = 0xA4;
constexpr uint8_t INS_READ_BINARY = 0xB0;
constexpr uint8_t INS_VERIFY = 0x20;
constexpr uint8_t INS_VERIFY_ODD = 0x21;             // ISO 7816-4, other cards
constexpr uint8_t INS_CHANGE_REFERENCE_DATA = 0x24;  // ISO 7816-4, other cards
constexpr uint8_t INS_CHANGE_PIN = 0x5E;
constexpr uint8_t INS_GET_DATA = 0xCA;
constexpr uint8_t INS_FORMAT = 0xE6;
constexpr uint8_t INS_INSTALL_PIN = 0x2C;
constexpr uint8_t INS_SET_CERT_NO = 0x22;
constexpr uint8_t INS_READ_CERT = 0xB0;
constexpr uint8_t INS_READ_PUBLIC_KEY = 0xB4;
constexpr uint8_t INS_GENERATE_KEY = 0x46;
constexpr uint8_t INS_BLANK = 0xE4;
constexpr uint8_t INS_WRITE_CERT = 0xD6;
constexpr uint8_t INS_PSO = 0x2A;

// Files: the master file, the application's DF and the container's EF.
constexpr uint16_t FID_MASTER_FILE = 0x3F00;
constexpr uint16_t FID_APPLICATION_DF = 0x1003;
constexpr uint16_t FID_CONTAINER_EF = 0x000A;

// SELECT, P1.
constexpr uint8_t SELECT_BY_FILE_ID = 0x00;
constexpr uint8_t SELECT_EF_UNDER_DF = 0x02;
constexpr uint8_t SELECT_BY_NAME = 0x04;

// The PIN reference of VERIFY, CHANGE PIN and INSTALL PIN (P2).
constexpr uint8_t PIN_REFERENCE_USER = 0x01;

// PERFORM SECURITY OPERATION, P1P2, and its two bytes.
constexpr uint16_t PSO_SIGN_DIGEST_INFO = 0x9E9A;
constexpr uint16_t PSO_SIGN_SHA1 = 0x9E01;
constexpr uint16_t PSO_SIGN_SHA256 = 0x9E02;
constexpr uint16_t PSO_VERIFY_SIGNATURE = 0x00A8;
constexpr uint16_t PSO_ENCRYPT = 0x8680;
constexpr uint16_t PSO_DECRYPT = 0x8086;
constexpr uint8_t PSO_SIGN_P1 = PSO_SIGN_DIGEST_INFO >> 8;  // P2: the digest's algorithm
// The two bytes of a status word or of P1P2.
constexpr uint8_t HighByte(uint16_t word) { return static_cast<uint8_t>(word >> 8); }
constexpr uint8_t LowByte(uint16_t word) { return static_cast<uint8_t>(word & 0xFF); }

// GET DATA, P1.
constexpr uint8_t DATA_USER_COUNTER = 0x00;
constexpr uint8_t DATA_ADMIN_COUNTER = 0x01;
constexpr uint8_t DATA_LIFE_CYCLE = 0x02;
constexpr uint8_t DATA_CERT_LENGTH = 0x03;
constexpr uint8_t DATA_PUBLIC_KEY_LENGTH = 0x04;

// Life cycle states.
constexpr uint8_t LIFE_CYCLE_BLANK = 0x01;
constexpr uint8_t LIFE_CYCLE_PERSONALISED = 0x07;

}  // namespace qelt

#endif
