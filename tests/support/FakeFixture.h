// A fixture for behaviour tests: fresh fakes, an unbound library, and the
// caller's own module state current, so the guard can be checked.
#ifndef QELT_TESTS_FAKEFIXTURE_H
#define QELT_TESTS_FAKEFIXTURE_H

#include <gtest/gtest.h>

#include "FakeControl.h"
#include "QELTSCardCert.h"
#include "wincompat.h"

class FakeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::Reset();
    // No key of any family until a test plugs one in.
    QELT_InitSCard();
    fake::Reset();
    previousState_ = AfxSetModuleState(&callerState_);
  }
  void TearDown() override {
    EXPECT_EQ(AfxGetModuleState(), &callerState_) << "the caller's module state was not restored";
    AfxSetModuleState(previousState_);
  }

  // Scripts the fakes so that detection binds the given family, and binds it.
  void Bind(int32_t keyType, uint32_t mcardHandle = 0x4D01, uint32_t readerHandle = 0x51) {
    fake::Returns("Mw_GetDevState", 1);
    fake::Returns("InitSCard", 0);
    fake::Returns("ZCardGetDevState", 0);
    fake::Returns("HCardCert_Ordinal_18", 0);
    switch (keyType) {
      case KEY_TYPE_MCARD:
        fake::SetDeviceState("Mw_GetDevState", "1000000000");
        fake::Returns("Mw_GetDevState", 0);
        fake::SetReaderHandle(readerHandle);
        fake::Returns("InitMCard", mcardHandle);
        break;
      case KEY_TYPE_SCARD:
        fake::Returns("Mw_GetDevState", 1);
        fake::Returns("InitSCard", 1);
        break;
      case KEY_TYPE_ZCARD:
        fake::Returns("Mw_GetDevState", 1);
        fake::Returns("ZCardGetDevState", 1);
        fake::SetDeviceState("ZCardGetDevState", "1000000000");
        fake::Returns("InitZCard", 1);
        break;
      case KEY_TYPE_HCARD:
        fake::Returns("Mw_GetDevState", 1);
        fake::Returns("HCardCert_Ordinal_18", 1);
        fake::SetDeviceState("HCardCert_Ordinal_18", "1000000000");
        fake::Returns("HCardCert_Ordinal_1", 1);
        break;
      default:
        break;
    }
    ASSERT_EQ(QELT_InitSCard(), 1);
    ASSERT_EQ(QELT_GetKeyType(), keyType);
    // Keep the scripts, forget the detection's calls.
    fake::ClearCalls();
  }

  // The module state the library made current during its backend calls: one
  // and the same for every call, and never the caller's.
  void ExpectLibraryStateDuringCalls() {
    for (const fake::Call &call : fake::Calls()) {
      EXPECT_NE(call.moduleState, &callerState_)
          << call.function << " ran under the caller's state";
      EXPECT_EQ(call.moduleState, fake::Calls().front().moduleState) << call.function;
    }
  }

  int callerState_ = 0;  // any distinct address serves as the caller's module state
  void *previousState_ = nullptr;
};

#endif
