// The family-M key's container name, as the library hands it out: a fixed
// field padded with zero bytes.
#ifndef QELT_CLIENT_CONTAINERNAME_H
#define QELT_CLIENT_CONTAINERNAME_H

#include <optional>
#include <string>

namespace qelt_client {

// Of the bound key; nullopt when the key gives none.
std::optional<std::string> ReadContainerName();

}  // namespace qelt_client

#endif
