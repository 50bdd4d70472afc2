// The page command sync_credential: pull the running server's credential into the store.
#pragma once

#include "base/result.h"
#include "main/app_state.h"

namespace mirevo_web {

// True when a credential was received and stored, false when none was and the stored one was
// cleared. Waits for a start in progress (the supervisor lock), then talks to that server. At
// most four run at once; one more is refused at once.
Result<bool> sync_credential(AppState& state);

}  // namespace mirevo_web
