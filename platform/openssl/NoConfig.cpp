// OpenSSL in a Windows module of ours reads no configuration file. Its own
// start-up would read openssl.cnf from OPENSSL_CONF or from a folder, and a
// provider or engine named there would run inside the application; the
// library is built without loading it automatically, but OpenSSL 3 still
// asks for it on the first fetch. Settled once, while the module loads,
// before anything else of it runs.
#include <openssl/crypto.h>

namespace {

struct NoConfig {
  NoConfig() { OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr); }
};

const NoConfig noConfig;

}  // namespace
