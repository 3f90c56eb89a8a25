// The library's exports as a stand-in key of family S, linked into a copy
// of the module so that a test can make the key throw or stall under any
// entry point.
#ifndef QELT_PKCS11_STANDIN_KEY_H
#define QELT_PKCS11_STANDIN_KEY_H

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace qelt_standin {

enum class Mode { kWorking, kThrow, kBadAlloc, kBlock };

struct Control {
  std::atomic<Mode> mode{Mode::kWorking};
  // kBlock: calls wait here until released; blocked counts those waiting.
  std::mutex mutex;
  std::condition_variable released;
  bool open = false;
  std::atomic<int> blocked{0};
  std::atomic<int> calls{0};

  void Close() {
    std::lock_guard<std::mutex> lock(mutex);
    open = false;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    released.notify_all();
  }
};

}  // namespace qelt_standin

// Found with dlsym in the module copy that holds the stand-in.
extern "C" qelt_standin::Control *QeltStandInControl();

#endif
