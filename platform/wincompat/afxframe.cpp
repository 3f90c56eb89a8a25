#include "afxframe.h"

#include <new>
#if defined(QELT_FRAME_REFUSES_LOAD)
#include <cstdlib>
#include <string>
#endif

AFX_MODULE_STATE::~AFX_MODULE_STATE() = default;

AFX_MODULE_STATE *AfxGetFrameworkModuleState() {
  return static_cast<AFX_MODULE_STATE *>(AfxGetModuleState());
}

const AFX_MSGMAP CWinApp::messageMap = {nullptr, nullptr};

CWinApp::CWinApp(const char *lpszAppName) : m_pszAppName(lpszAppName) {}

CWinApp::~CWinApp() = default;

const AFX_MSGMAP *CWinApp::GetMessageMap() const { return &messageMap; }

#if defined(QELT_FRAME_REFUSES_LOAD)
// A test build only: the base refuses the load, as a failing framework
// start-up would, and counts its shut-downs where a test can read them after
// the module is gone.
BOOL CWinApp::InitInstance() { return FALSE; }

int CWinApp::ExitInstance() {
  char count[16] = "0";
  GetEnvironmentVariableA("QELT_FRAME_EXIT_INSTANCES", count, sizeof count);
  const std::string next = std::to_string(std::atoi(count) + 1);
  SetEnvironmentVariableA("QELT_FRAME_EXIT_INSTANCES", next.c_str());
  return 0;
}
#else
BOOL CWinApp::InitInstance() { return TRUE; }

int CWinApp::ExitInstance() { return 0; }
#endif

AFX_MAINTAIN_STATE2::AFX_MAINTAIN_STATE2(AFX_MODULE_STATE *pModuleState)
    : m_pPrevModuleState(AfxSetModuleState(pModuleState)) {}

AFX_MAINTAIN_STATE2::~AFX_MAINTAIN_STATE2() {
#if defined(_WIN32)
  // A module-state stand-in built on TLS slots would clear the code that a
  // backend just left for the caller.
  const DWORD lastError = GetLastError();
  AfxSetModuleState(m_pPrevModuleState);
  SetLastError(lastError);
#else
  AfxSetModuleState(m_pPrevModuleState);
#endif
}

CDynLinkLibrary::CDynLinkLibrary(AFX_EXTENSION_MODULE &state)
    : m_module(state), m_pOwner(AfxGetFrameworkModuleState()) {
  m_pNextDLL = m_pOwner->m_libraryList;
  m_pOwner->m_libraryList = this;
}

CDynLinkLibrary::~CDynLinkLibrary() {
  for (CDynLinkLibrary **link = &m_pOwner->m_libraryList; *link != nullptr;
       link = &(*link)->m_pNextDLL) {
    if (*link == this) {
      *link = m_pNextDLL;
      break;
    }
  }
}

BOOL AfxInitExtensionModule(AFX_EXTENSION_MODULE &state, HINSTANCE hModule) {
  if (state.bInitialized) return TRUE;
  state.hModule = hModule;
  state.pModuleState = AfxGetFrameworkModuleState();
  state.bInitialized = TRUE;
  return TRUE;
}

void AfxTermExtensionModule(AFX_EXTENSION_MODULE &state, BOOL bAll) {
  if (!state.bInitialized) return;
  AFX_MODULE_STATE *owner = state.pModuleState;
  CDynLinkLibrary **link = &owner->m_libraryList;
  while (*link != nullptr) {
    CDynLinkLibrary *library = *link;
    if (bAll || &library->m_module == &state) {
      delete library;  // unlinks itself
    } else {
      link = &library->m_pNextDLL;
    }
  }
  state.bInitialized = FALSE;
}

void AfxCoreInitModule() { AfxGetFrameworkModuleState()->m_bCoreInitialized = true; }

BOOL AfxWinInit(HINSTANCE hInstance, HINSTANCE /*hPrevInstance*/, const char * /*lpCmdLine*/,
                int /*nCmdShow*/) {
  AFX_MODULE_STATE *state = AfxGetFrameworkModuleState();
  state->m_hCurrentInstanceHandle = hInstance;
  if (state->m_pCurrentWinApp != nullptr) {
    state->m_lpszCurrentAppName = state->m_pCurrentWinApp->m_pszAppName;
  }
  state->m_bWinInitialized = true;
  return TRUE;
}

void AfxWinTerm() {
  AFX_MODULE_STATE *state = AfxGetFrameworkModuleState();
  state->m_bWinInitialized = false;
  state->m_hCurrentInstanceHandle = nullptr;
}

// The framework keeps no per-thread data of its own here; the hook stays so
// that a module's thread clean-up runs where the framework would run it.
void AfxTermThread(HINSTANCE /*hInstThread*/) {}

CWinApp *AfxGetApp() { return AfxGetFrameworkModuleState()->m_pCurrentWinApp; }

BOOL AfxDllProcessAttach(AFX_MODULE_STATE &moduleState, CWinApp &app,
                         AFX_EXTENSION_MODULE &extension, HINSTANCE hInstance) {
  AFX_MAINTAIN_STATE2 guard(&moduleState);
  moduleState.m_pCurrentWinApp = &app;
  AfxCoreInitModule();
  if (!AfxWinInit(hInstance, nullptr, "", 0)) {
    AfxWinTerm();
    return FALSE;
  }
  if (!app.InitInstance()) {
    app.ExitInstance();
    AfxWinTerm();
    // The loader follows a refused attach with a detach: the application
    // was shut down here already.
    moduleState.m_pCurrentWinApp = nullptr;
    return FALSE;
  }
  // Registration cannot refuse the load.
  AfxInitExtensionModule(extension, hInstance);
  (void)new (std::nothrow) CDynLinkLibrary(extension);
  return TRUE;
}

void AfxDllProcessDetach(AFX_MODULE_STATE &moduleState, AFX_EXTENSION_MODULE &extension) {
  AFX_MAINTAIN_STATE2 guard(&moduleState);
  if (moduleState.m_pCurrentWinApp != nullptr) moduleState.m_pCurrentWinApp->ExitInstance();
  AfxWinTerm();
  AfxTermExtensionModule(extension, TRUE);
}

void AfxDllThreadDetach(AFX_MODULE_STATE &moduleState, HINSTANCE hInstance) {
  AFX_MAINTAIN_STATE2 guard(&moduleState);
  AfxTermThread(hInstance);
}
