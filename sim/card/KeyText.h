// Private keys as the simulator stores them: PEM text.
#ifndef QSIM_KEYTEXT_H
#define QSIM_KEYTEXT_H

#include <stddef.h>

// OpenSSL's EVP_PKEY.
struct evp_pkey_st;

namespace qsim {

// The private key in the PEM text (PKCS #8 or PKCS #1, unencrypted), or null
// when it holds none; nothing of the key is left behind in freed memory.
evp_pkey_st *ReadPrivateKeyPem(const char *pem, size_t length);

}  // namespace qsim

#endif
