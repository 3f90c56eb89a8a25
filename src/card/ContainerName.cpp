// The key container's name, read from a family-M card: three SELECTs, then
// the record of EF 000A under DF 1003.
#include <string.h>

#include "CardExchange.h"
#include "Frame.h"
#include "KeyState.h"

namespace qelt {
namespace {

constexpr uint32_t kNameOffset = 2;

struct Exchange {
  const uint8_t *command;
  uint32_t length;
  uint32_t dumpBound;
  const char *header;
  const char *error;
};

// Trace numbers 1, 3, 4, 5: there is no exchange 2.
const Exchange kExchanges[] = {
    {APDU_SELECT_MF, sizeof APDU_SELECT_MF, 100,
     "mw_protocol 1 return %d bytes: ", "Error: mw_protocol 1"},
    {APDU_SELECT_1003, sizeof APDU_SELECT_1003, 100,
     "mw_protocol 3 return %d bytes: ", "Error: mw_protocol 3"},
    {APDU_SELECT_000A, sizeof APDU_SELECT_000A, 100,
     "mw_protocol 4 return %d bytes: ", "Error: mw_protocol 4"},
    // 100 record bytes and the status word still fit under the bound.
    {APDU_READ_CONTAINER, sizeof APDU_READ_CONTAINER, 120,
     "mw_protocol 5 return %d bytes: ", "Error: mw_protocol 5"},
};

int32_t ReadContainerName(uint8_t *name) {
  if (KeyState.keyType != KEY_TYPE_MCARD || KeyState.mcardHandle == 0) return 0;
  if (name == nullptr) return 0;

  CardResponse response;
  for (const Exchange &exchange : kExchanges) {
    SendCardCommand(exchange.command, exchange.length, response);
    TraceCardResponse(exchange.header, response, exchange.dumpBound);
    if (!IsCardStatusOk(response)) {
      TraceMessage(exchange.error);
      return 0;
    }
  }
  // Only record bytes become the name: a short answer leaves zeros where the
  // record ended, never its status word.
  const uint32_t recordLength = response.length - 2;
  uint8_t out[CONTAINER_NAME_LENGTH] = {};
  if (recordLength > kNameOffset) {
    uint32_t count = recordLength - kNameOffset;
    if (count > CONTAINER_NAME_LENGTH) count = CONTAINER_NAME_LENGTH;
    memcpy(out, response.data + kNameOffset, count);
  }
  memcpy(name, out, CONTAINER_NAME_LENGTH);
  return 1;
}

}  // namespace
}  // namespace qelt

QELT_EXPORT QELT_GetContainerName(uint8_t *name) {
  QELT_MANAGE_STATE();
  return qelt::ReadContainerName(name);
}
