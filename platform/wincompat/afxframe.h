// The least of the application framework that a regular DLL needs: module
// states, the application object, the guard that makes a module's state
// current for one call, extension-module registration and the DLL's start-up
// and shut-down. Linked into each module (like the framework's static part);
// only the module-state functions of wincompat.h are shared.
#ifndef WINCOMPAT_AFXFRAME_H
#define WINCOMPAT_AFXFRAME_H

#include <stdint.h>

#include "wincompat.h"

#if !defined(_WIN32)
typedef int BOOL;
typedef void *HINSTANCE;
#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif
#endif

class CWinApp;
class CDynLinkLibrary;

// Message maps: the framework's dispatch tables. The library declares one
// with no entries; they are kept so that an application object looks as the
// framework expects.
struct AFX_MSGMAP_ENTRY {
  unsigned int nMessage;
};
struct AFX_MSGMAP {
  const AFX_MSGMAP *pBaseMap;
  const AFX_MSGMAP_ENTRY *lpEntries;
};

#define DECLARE_MESSAGE_MAP()                       \
 protected:                                         \
  static const AFX_MSGMAP messageMap;               \
  static const AFX_MSGMAP_ENTRY messageEntries[];   \
  const AFX_MSGMAP *GetMessageMap() const override; \
                                                    \
 private:

#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                                    \
  const AFX_MSGMAP *theClass::GetMessageMap() const { return &theClass::messageMap; }             \
  const AFX_MSGMAP theClass::messageMap = {&baseClass::messageMap, &theClass::messageEntries[0]}; \
  const AFX_MSGMAP_ENTRY theClass::messageEntries[] = {
#define END_MESSAGE_MAP() \
  { 0 }                   \
  }                       \
  ;

struct AFX_MODULE_STATE {
  explicit AFX_MODULE_STATE(bool dll) : m_bDLL(dll) {}
  virtual ~AFX_MODULE_STATE();
  AFX_MODULE_STATE(const AFX_MODULE_STATE &) = delete;
  AFX_MODULE_STATE &operator=(const AFX_MODULE_STATE &) = delete;

  CWinApp *m_pCurrentWinApp = nullptr;
  HINSTANCE m_hCurrentInstanceHandle = nullptr;
  const char *m_lpszCurrentAppName = nullptr;
  const bool m_bDLL;
  bool m_bCoreInitialized = false;
  bool m_bWinInitialized = false;
  CDynLinkLibrary *m_libraryList = nullptr;  // extension modules, newest first
};

// The module state of a regular DLL.
struct _AFX_DLL_MODULE_STATE : AFX_MODULE_STATE {
  _AFX_DLL_MODULE_STATE() : AFX_MODULE_STATE(true) {}
};

// The calling thread's current module state, as the framework's type. Only
// valid while a framework module state is current (inside a guard).
AFX_MODULE_STATE *AfxGetFrameworkModuleState();

class CWinApp {
 public:
  explicit CWinApp(const char *lpszAppName = nullptr);
  virtual ~CWinApp();
  CWinApp(const CWinApp &) = delete;
  CWinApp &operator=(const CWinApp &) = delete;

  virtual const AFX_MSGMAP *GetMessageMap() const;
  virtual BOOL InitInstance();
  virtual int ExitInstance();

  const char *m_pszAppName;

 protected:
  static const AFX_MSGMAP messageMap;
};

// Makes a module state current for a scope and puts the caller's back on
// every way out of it.
class AFX_MAINTAIN_STATE2 {
 public:
  explicit AFX_MAINTAIN_STATE2(AFX_MODULE_STATE *pModuleState);
  ~AFX_MAINTAIN_STATE2();
  AFX_MAINTAIN_STATE2(const AFX_MAINTAIN_STATE2 &) = delete;
  AFX_MAINTAIN_STATE2 &operator=(const AFX_MAINTAIN_STATE2 &) = delete;

 private:
  void *m_pPrevModuleState;
};

struct AFX_EXTENSION_MODULE {
  BOOL bInitialized = FALSE;
  HINSTANCE hModule = nullptr;
  AFX_MODULE_STATE *pModuleState = nullptr;
};

class CDynLinkLibrary {
 public:
  explicit CDynLinkLibrary(AFX_EXTENSION_MODULE &state);
  ~CDynLinkLibrary();
  CDynLinkLibrary(const CDynLinkLibrary &) = delete;
  CDynLinkLibrary &operator=(const CDynLinkLibrary &) = delete;

  AFX_EXTENSION_MODULE &m_module;
  AFX_MODULE_STATE *m_pOwner;
  CDynLinkLibrary *m_pNextDLL = nullptr;
};

BOOL AfxInitExtensionModule(AFX_EXTENSION_MODULE &state, HINSTANCE hModule);
void AfxTermExtensionModule(AFX_EXTENSION_MODULE &state, BOOL bAll = FALSE);
void AfxCoreInitModule();
BOOL AfxWinInit(HINSTANCE hInstance, HINSTANCE hPrevInstance, const char *lpCmdLine, int nCmdShow);
void AfxWinTerm();
void AfxTermThread(HINSTANCE hInstThread = nullptr);
CWinApp *AfxGetApp();

// The regular DLL's start-up and shut-down, as its entry point runs them
// (process attach, process detach, thread detach). The module state is
// current throughout each; the caller's is current again afterwards.
// Attach returns FALSE when the load must be refused.
BOOL AfxDllProcessAttach(AFX_MODULE_STATE &moduleState, CWinApp &app,
                         AFX_EXTENSION_MODULE &extension, HINSTANCE hInstance);
void AfxDllProcessDetach(AFX_MODULE_STATE &moduleState, AFX_EXTENSION_MODULE &extension);
void AfxDllThreadDetach(AFX_MODULE_STATE &moduleState, HINSTANCE hInstance);

#endif
