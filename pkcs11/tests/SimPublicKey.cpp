// Test helper: the public key of a simulated family-M key's certificate
// number, as DER SubjectPublicKeyInfo on standard output. Family M hands
// it to no export, so the tool tests read it over a reader connection of
// their own, as the simulator's tests do.
#include <openssl/x509.h>
#include <stdio.h>
#include <stdlib.h>

#include "MCardTestSupport.h"

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s READER-INDEX CERT-NO\n", argv[0]);
    return 2;
  }
  const qsim_test::Pkey key = qsim_test::ReadPublicKey(atoi(argv[1]), atoi(argv[2]));
  if (!key) {
    fprintf(stderr, "%s: no public key there\n", argv[0]);
    return 1;
  }
  unsigned char *der = nullptr;
  const int length = i2d_PUBKEY(key.get(), &der);
  const bool ok = length > 0 && fwrite(der, 1, static_cast<size_t>(length), stdout) ==
                                    static_cast<size_t>(length);
  OPENSSL_free(der);
  return ok ? 0 : 1;
}
