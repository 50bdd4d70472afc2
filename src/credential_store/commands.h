// Bodies of the page commands load_credential, store_credential and clear_credential. The
// dispatch runs them on a worker thread; each blocks there for the whole exchange with the store.
#pragma once

#include <optional>
#include <string>

#include "base/result.h"

namespace mirevo_web::credential_store {

// The stored text unchanged, or none when nothing is stored.
Result<std::optional<std::string>> load_credential();
// Stores `credential` exactly as the page sent it.
Status store_credential(const std::string& credential);
// Success also when nothing was stored.
Status clear_credential();

}  // namespace mirevo_web::credential_store
