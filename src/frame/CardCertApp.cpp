#include "CardCertApp.h"

#include "Frame.h"
#include "KeyState.h"

BEGIN_MESSAGE_MAP(CCardCertApp, CWinApp)
END_MESSAGE_MAP()

CCardCertApp::CCardCertApp() : CWinApp(nullptr) {}

CCardCertApp::~CCardCertApp() = default;

BOOL CCardCertApp::InitInstance() {
  qelt::ResetKeyState();
  return CWinApp::InitInstance();
}

namespace {

// Definition order is construction order: the module state exists before the
// application object and outlives it.
_AFX_DLL_MODULE_STATE g_moduleState;
CCardCertApp theApp;
AFX_EXTENSION_MODULE g_extensionModule;

}  // namespace

AFX_MODULE_STATE *qelt::LibraryModuleState() { return &g_moduleState; }

#if defined(_WIN32)

extern "C" BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD reason, LPVOID /*reserved*/) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      return AfxDllProcessAttach(g_moduleState, theApp, g_extensionModule, hInstance);
    case DLL_PROCESS_DETACH:
      AfxDllProcessDetach(g_moduleState, g_extensionModule);
      break;
    case DLL_THREAD_DETACH:
      AfxDllThreadDetach(g_moduleState, hInstance);
      break;
    default:
      break;
  }
  return TRUE;
}

#else

#include <pthread.h>

namespace {

pthread_key_t g_threadKey;
bool g_threadKeyValid = false;

void OnThreadExit(void * /*value*/) { AfxDllThreadDetach(g_moduleState, nullptr); }

// The loader's counterpart of the DLL entry point. Defined after the
// application object, so it runs after that is built and before it is
// destroyed. A shared object cannot refuse its own load: the attach cannot
// fail here, since the base InitInstance always succeeds.
struct LoadHook {
  LoadHook() {
    g_threadKeyValid = pthread_key_create(&g_threadKey, OnThreadExit) == 0;
    AfxDllProcessAttach(g_moduleState, theApp, g_extensionModule, nullptr);
  }
  ~LoadHook() {
    AfxDllProcessDetach(g_moduleState, g_extensionModule);
    if (g_threadKeyValid) pthread_key_delete(g_threadKey);
  }
};
LoadHook g_loadHook;

}  // namespace

namespace qelt {
__thread bool threadNoted __attribute__((tls_model("initial-exec"))) = false;

void NoteNewThread() noexcept {
  threadNoted = true;
  if (g_threadKeyValid) pthread_setspecific(g_threadKey, &g_moduleState);
}
}  // namespace qelt

#endif
