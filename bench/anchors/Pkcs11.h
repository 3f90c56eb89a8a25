// A PKCS #11 module loaded by path, for the anchors: SoftHSM2 directly and
// p11-kit's proxy over it.
#ifndef QELT_ANCHORS_PKCS11_H
#define QELT_ANCHORS_PKCS11_H

#include <p11-kit/pkcs11.h>

#include <string>

namespace anchors {

// The function list of the module at path, initialised for this process;
// nullptr with why set when it cannot be loaded.
CK_FUNCTION_LIST *LoadModule(const std::string &path, std::string &why);

// The first slot whose token carries the label; false when none does.
bool FindToken(CK_FUNCTION_LIST *module, const std::string &label, CK_SLOT_ID &slot);

}  // namespace anchors

#endif
