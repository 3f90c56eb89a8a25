#include "FakeBackends.h"

extern "C" {
FAKE_SZ_BACKEND(ZCard)
}
