// The thread clean-up on a platform without a thread-detach notification: a
// thread that called an export gets it once when it ends, under the
// library's module state, and a thread that never called one gets none.
//
// The clean-up's only visible act is the module-state swap around it, so
// this program defines the swap itself: found before the shared one, it logs
// every swap and hands it on.
#include <dlfcn.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "FakeFixture.h"

namespace {

struct Swap {
  std::thread::id thread;
  void *state;
  bool afterBody;  // the thread's own function had returned
};

// The library swaps states while it loads, before this program's statics
// are built: nothing is logged until a test asks.
std::atomic<bool> g_logging{false};
std::mutex g_mutex;
std::vector<Swap> *g_swaps = nullptr;
thread_local bool t_bodyDone = false;

using SetModuleStateFn = void *(*)(void *);

SetModuleStateFn SharedSetModuleState() {
  static const SetModuleStateFn shared =
      reinterpret_cast<SetModuleStateFn>(dlsym(RTLD_NEXT, "AfxSetModuleState"));
  return shared;
}

}  // namespace

extern "C" void *AfxSetModuleState(void *state) {
  if (g_logging.load()) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_swaps->push_back(Swap{std::this_thread::get_id(), state, t_bodyDone});
  }
  return SharedSetModuleState()(state);
}

namespace {

class ThreadEndTest : public FakeFixture {
 protected:
  void SetUp() override {
    ASSERT_NE(SharedSetModuleState(), nullptr);
    FakeFixture::SetUp();
    g_swaps = &swaps_;
    g_logging = true;
  }
  void TearDown() override {
    g_logging = false;
    g_swaps = nullptr;
    FakeFixture::TearDown();
  }

  // The library's module state: the first one an export makes current.
  void *LibraryState() {
    const size_t before = Log().size();
    QELT_GetKeyType();
    const std::vector<Swap> log = Log();
    return log.size() > before ? log[before].state : nullptr;
  }

  // Runs `body` on a thread of its own, with `ownState` current from its
  // start; returns the states made current on it after `body` returned.
  std::vector<void *> SwapsAtThreadEnd(void (*body)(), void *ownState) {
    std::thread::id id;
    std::thread worker([&] {
      id = std::this_thread::get_id();
      SharedSetModuleState()(ownState);
      body();
      t_bodyDone = true;
    });
    worker.join();
    std::vector<void *> states;
    for (const Swap &swap : Log()) {
      if (swap.thread == id && swap.afterBody) states.push_back(swap.state);
    }
    return states;
  }

  std::vector<Swap> Log() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return swaps_;
  }

  std::vector<Swap> swaps_;
};

TEST_F(ThreadEndTest, AThreadThatCalledAnExportGetsTheCleanUpOnceUnderTheLibrarysState) {
  void *library = LibraryState();
  ASSERT_NE(library, nullptr);
  ASSERT_NE(library, &callerState_);
  int workerState = 0;
  // More than one call: the thread is noted once, not once a call. The main
  // thread called exports first, so the note is the worker's own.
  const std::vector<void *> states = SwapsAtThreadEnd(
      [] {
        QELT_GetKeyType();
        QELT_ExitSCard();
        QELT_GetKeyType();
      },
      &workerState);
  // Made current for the clean-up, then the thread's own state put back.
  EXPECT_EQ(states, (std::vector<void *>{library, &workerState}));
}

TEST_F(ThreadEndTest, AThreadThatNeverCalledAnExportGetsNoCleanUp) {
  int workerState = 0;
  EXPECT_TRUE(SwapsAtThreadEnd([] {}, &workerState).empty());
}

}  // namespace
