/*
 * Reads the name into a zeroed fixed-size field and trims zeros from its end; a field of zeros
 * gives an empty string, not nullopt.
 */
#include "ContainerName.h"

#include <stdint.h>

#include "QELTSCardCert.h"

namespace qelt_client {

std::optional<std::string> ReadContainerName() {
  uint8_t name[QELT_CONTAINER_NAME_LENGTH] = {0};
  if (QELT_GetContainerName(name) != 1) return std::nullopt;
  size_t length = sizeof name;
  while (length > 0 && name[length - 1] == 0) --length;
  return std::string(reinterpret_cast<const char *>(name), length);
}

}  // namespace qelt_client
