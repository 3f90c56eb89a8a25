#ifndef QELT_CARDCERTAPP_H
#define QELT_CARDCERTAPP_H

#include "afxframe.h"

// The library's application object: clears the key state once at load.
class CCardCertApp : public CWinApp {
 public:
  CCardCertApp();
  ~CCardCertApp() override;
  BOOL InitInstance() override;

  DECLARE_MESSAGE_MAP()
};

#endif
