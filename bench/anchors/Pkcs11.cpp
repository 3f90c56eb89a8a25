/*
 * Loads and initialises a PKCS #11 module, then finds a slot by its token's label; FindToken needs
 * a list from LoadModule, as slot calls fail before C_Initialize.
 */
#include "Pkcs11.h"

#include <dlfcn.h>
#include <string.h>

#include <vector>

namespace anchors {

CK_FUNCTION_LIST *LoadModule(const std::string &path, std::string &why) {
  void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char *error = dlerror();
    why = error != nullptr ? error : path + ": cannot be loaded";
    return nullptr;
  }
  auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
  CK_FUNCTION_LIST *list = nullptr;
  if (getList == nullptr || getList(&list) != CKR_OK || list == nullptr) {
    why = path + ": no function list";
    return nullptr;
  }
  CK_C_INITIALIZE_ARGS args = {};
  args.flags = CKF_OS_LOCKING_OK;
  const CK_RV rv = list->C_Initialize(&args);
  // Another user in this process may have initialised the same module first, which leaves it
  // usable.
  if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
    why = path + ": C_Initialize failed with " + std::to_string(rv);
    return nullptr;
  }
  return list;
}

bool FindToken(CK_FUNCTION_LIST *module, const std::string &label, CK_SLOT_ID &slot) {
  CK_ULONG count = 0;
  if (module->C_GetSlotList(CK_TRUE, nullptr, &count) != CKR_OK) return false;
  std::vector<CK_SLOT_ID> slots(count);
  // A token inserted since the sizing call makes the buffer too small, which ends the search with
  // false.
  if (module->C_GetSlotList(CK_TRUE, slots.data(), &count) != CKR_OK) return false;
  for (CK_ULONG i = 0; i < count; ++i) {
    CK_TOKEN_INFO info;
    if (module->C_GetTokenInfo(slots[i], &info) != CKR_OK) continue;
    // The label is 32 bytes, blank-padded and unterminated: "bench" carries 27 spaces, and an
    // all-blank label trims to empty since npos + 1 is 0.
    std::string padded(reinterpret_cast<const char *>(info.label), sizeof info.label);
    padded.erase(padded.find_last_not_of(' ') + 1);
    if (padded == label) {
      slot = slots[i];
      return true;
    }
  }
  return false;
}

}  // namespace anchors
