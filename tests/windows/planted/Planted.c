/* The DLL that a planted OpenSSL configuration names as a provider and as an
 * engine. Being loaded at all is the fault: on attach it leaves the file
 * that QELT_PLANTED_MARKER names. */
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  (void)reserved;
  if (reason == DLL_PROCESS_ATTACH) {
    char path[MAX_PATH];
    DWORD length = GetEnvironmentVariableA("QELT_PLANTED_MARKER", path, sizeof path);
    if (length > 0 && length < sizeof path) {
      HANDLE file =
          CreateFileA(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
      if (file != INVALID_HANDLE_VALUE) {
        CloseHandle(file);
      }
    }
  }
  return TRUE;
}

/* The entry points OpenSSL looks up once it has loaded a provider or an
 * engine; each refuses. */
__declspec(dllexport) int OSSL_provider_init(const void *core, const void *in, const void **out,
                                             void **context) {
  (void)core;
  (void)in;
  (void)out;
  (void)context;
  return 0;
}
__declspec(dllexport) unsigned long v_check(unsigned long version) {
  (void)version;
  return 0;
}
