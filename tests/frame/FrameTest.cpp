// The application-object frame's start-up and shut-down of a module, driven
// directly with an application object that records what it was asked.
#include <gtest/gtest.h>

#include "afxframe.h"

namespace {

// Counts start-ups and shut-downs and notes which module state was current in each, so a test can
// check both how often and under which state they ran.
class RecordingApp : public CWinApp {
 public:
  explicit RecordingApp(BOOL accepts) : accepts_(accepts) {}
  BOOL InitInstance() override {
    ++inits;
    stateDuringInit = AfxGetModuleState();
    // The constructor's choice decides whether the module accepts or refuses the load.
    return accepts_;
  }
  int ExitInstance() override {
    ++exits;
    stateDuringExit = AfxGetModuleState();
    // The base class still does its part, so recording does not replace the normal shut-down.
    return CWinApp::ExitInstance();
  }

  int inits = 0;
  int exits = 0;
  void *stateDuringInit = nullptr;
  void *stateDuringExit = nullptr;

 private:
  BOOL accepts_;
};

class FrameTest : public ::testing::Test {
 protected:
  // Makes a state of the test's own current first, so that a restored caller's state can be told
  // from the module's.
  void SetUp() override { previous_ = AfxSetModuleState(&caller_); }
  // Puts the earlier state back before caller_ is destroyed, or the thread would keep a dangling
  // pointer.
  void TearDown() override { AfxSetModuleState(previous_); }

  _AFX_DLL_MODULE_STATE caller_;
  _AFX_DLL_MODULE_STATE module_;
  AFX_EXTENSION_MODULE extension_;
  // A made-up address that the tests only pass on and compare, never dereference.
  HINSTANCE instance_ = reinterpret_cast<HINSTANCE>(uintptr_t{0x10000});
  void *previous_ = nullptr;
};

TEST_F(FrameTest, AttachStartsTheModuleUnderItsStateAndDetachUndoesIt) {
  RecordingApp app(TRUE);
  ASSERT_TRUE(AfxDllProcessAttach(module_, app, extension_, instance_));
  // Attach switches to the module's state for InitInstance, as the recorded state below shows, and
  // must switch back before it returns.
  EXPECT_EQ(AfxGetModuleState(), &caller_);
  EXPECT_EQ(app.inits, 1);
  EXPECT_EQ(app.exits, 0);
  EXPECT_EQ(app.stateDuringInit, &module_);
  EXPECT_EQ(module_.m_pCurrentWinApp, &app);
  EXPECT_TRUE(module_.m_bCoreInitialized);
  EXPECT_TRUE(module_.m_bWinInitialized);
  EXPECT_EQ(module_.m_hCurrentInstanceHandle, instance_);
  EXPECT_TRUE(extension_.bInitialized);
  // Has to be an ASSERT, because the next line dereferences the pointer.
  ASSERT_NE(module_.m_libraryList, nullptr);
  EXPECT_EQ(&module_.m_libraryList->m_module, &extension_);
  EXPECT_EQ(caller_.m_libraryList, nullptr) << "registered with the caller's state";

  // Undoes what attach set up: the application exits under the module's state, the library list
  // empties and both initialised flags drop.
  AfxDllProcessDetach(module_, extension_);
  EXPECT_EQ(AfxGetModuleState(), &caller_);
  EXPECT_EQ(app.exits, 1);
  EXPECT_EQ(app.stateDuringExit, &module_);
  EXPECT_FALSE(module_.m_bWinInitialized);
  EXPECT_EQ(module_.m_libraryList, nullptr);
  EXPECT_FALSE(extension_.bInitialized);
}

TEST_F(FrameTest, ARefusedLoadShutsTheApplicationDownOnceAndRegistersNothing) {
  RecordingApp app(FALSE);
  EXPECT_FALSE(AfxDllProcessAttach(module_, app, extension_, instance_));
  EXPECT_EQ(AfxGetModuleState(), &caller_);
  EXPECT_EQ(app.inits, 1);
  // The one exit happens inside the refused attach itself, before any detach.
  EXPECT_EQ(app.exits, 1);
  EXPECT_EQ(app.stateDuringExit, &module_);
  EXPECT_FALSE(module_.m_bWinInitialized);
  EXPECT_FALSE(extension_.bInitialized);
  EXPECT_EQ(module_.m_libraryList, nullptr);

  // The loader's detach that follows a refused attach.
  AfxDllProcessDetach(module_, extension_);
  // Still 1: the detach finds the application already shut down and must not run ExitInstance
  // again.
  EXPECT_EQ(app.exits, 1);
  EXPECT_EQ(AfxGetModuleState(), &caller_);
}

TEST_F(FrameTest, ThreadDetachLeavesTheCallersStateCurrent) {
  RecordingApp app(TRUE);
  ASSERT_TRUE(AfxDllProcessAttach(module_, app, extension_, instance_));
  AfxDllThreadDetach(module_, instance_);
  EXPECT_EQ(AfxGetModuleState(), &caller_);
  // The application object is a local, so the module is detached while it still exists.
  AfxDllProcessDetach(module_, extension_);
}

}  // namespace
