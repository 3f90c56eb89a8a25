/*
 * Expands the operation table, and adds InitMCard by hand with an unsigned result.
 */
#include "FakeBackends.h"

extern "C" {
uint32_t QELT_CALL InitMCard(uint32_t reader) {
  fake::BookkeepingScope bookkeeping;
  fake::Outcome o = fake::Enter("InitMCard", {static_cast<intptr_t>(reader)}, nullptr);
  fake::Leave(o);
  return static_cast<uint32_t>(o.result);
}
QELT_MCARDCERT_OPERATIONS(FAKE_OPERATION)
}
