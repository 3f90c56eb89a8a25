// A key type outside the codes (only reachable through a damaged state) must
// never route anywhere.
#include <gtest/gtest.h>

#include "ExportTable.h"
#include "FakeControl.h"
#include "KeyState.h"

namespace {

TEST(UnknownKeyTypeTest, EveryExportButDetectionReturnsZeroAndCallsNothing) {
  for (int32_t keyType : {5, -1, INT32_MIN, INT32_MAX, 0x101}) {
    SCOPED_TRACE(keyType);
    qelt::KeyState = {0x1234, 0x51, 0x63C3, keyType};
    fake::Reset();
    for (const exports::Routed &r : exports::kRouted) {
      EXPECT_EQ(r.invoke(exports::kSlots), 0) << r.name;
    }
    for (const exports::Own &own : exports::kOwn) {
      if (std::string(own.name) == "QELT_InitSCard") continue;
      const int32_t result = own.invoke();
      if (std::string(own.name) == "QELT_GetKeyType") {
        EXPECT_EQ(result, keyType);
      } else {
        EXPECT_EQ(result, 0) << own.name;
      }
    }
    EXPECT_TRUE(fake::Calls().empty()) << fake::Calls().front().function;
    // The PIN commands start by clearing the last status; nothing else changed.
    EXPECT_EQ(qelt::KeyState.keyType, keyType);
    EXPECT_EQ(qelt::KeyState.mcardHandle, 0x1234u);
    EXPECT_EQ(qelt::KeyState.readerHandle, 0x51u);
  }
}

}  // namespace
