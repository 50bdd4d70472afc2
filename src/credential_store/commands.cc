/*
 * Thin forwarders from the three credential page commands to the Secret Service store, passing
 * each result or error through unchanged.
 */
#include "credential_store/commands.h"

#include "credential_store/credential_store.h"

namespace mirevo_web::credential_store {

Result<std::optional<std::string>> load_credential() { return read_stored_credential(); }

Status store_credential(const std::string& credential) {
  return write_stored_credential(credential);
}

Status clear_credential() { return delete_stored_credential(); }

}  // namespace mirevo_web::credential_store
