// The one desktop credential, kept in the Secret Service under service "mirevo-web-desktop" and
// user "desktop-credential". Nothing here prints, logs or writes the credential anywhere.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace mirevo_web::credential_store {

// The longest credential kept, in bytes of its UTF-8 text. The server receives it in its
// environment, where Linux caps one string at 128 KiB; a longer one would fail every start.
inline constexpr size_t kMaxCredentialBytes = 32768;

// The stored text exactly as stored, or none when no entry exists. May bring up the desktop's
// unlock prompt for a locked keyring.
Result<std::optional<std::string>> read_stored_credential();
// Creates or replaces the entry with `credential` byte for byte, leaving it the only item under
// the two names. Refuses a text longer than kMaxCredentialBytes or holding a NUL (an environment
// variable ends there, so the server would get less) and leaves the entry as it was.
Status write_stored_credential(std::string_view credential);
// Removes every item under the two names; nothing stored counts as success.
Status delete_stored_credential();
// read_stored_credential with every error turned into none, silently. Never prompts: a locked
// entry counts as none.
std::optional<std::string> load_credential_at_startup();

}  // namespace mirevo_web::credential_store
