// The one desktop credential, kept in the Secret Service under service "mirevo-web-desktop" and
// user "desktop-credential". Nothing here prints, logs or writes the credential anywhere.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace mirevo_web::credential_store {

// The stored text exactly as stored, or none when no entry exists.
Result<std::optional<std::string>> read_stored_credential();
// Creates or replaces the entry with `credential` byte for byte.
Status write_stored_credential(std::string_view credential);
// Removes the entry; a missing entry counts as success.
Status delete_stored_credential();
// read_stored_credential with every error turned into none, silently.
std::optional<std::string> load_credential_at_startup();

}  // namespace mirevo_web::credential_store
