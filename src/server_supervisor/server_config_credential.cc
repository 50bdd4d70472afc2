// Kept apart so that users of build_server_config alone do not pull in the credential store.
#include "base/bench_trace.h"
#include "base/eprint.h"
#include "credential_store/credential_store.h"
#include "server_supervisor/server_config.h"

namespace mirevo_web::server_supervisor {

std::optional<std::string> read_server_credential() {
  bench_trace("credential_read_start");
  std::optional<std::string> credential = credential_store::load_credential_at_startup();
  bench_trace("credential_read_end");
  // Stored by another program: the environment would cut it at the NUL and hand the server
  // another credential, so it starts without one.
  if (credential && credential->find('\0') != std::string::npos) {
    eprint_line("[desktop] 已保存的凭据含有 NUL 字符，未传给本地服务器");
    credential.reset();
  }
  return credential;
}

}  // namespace mirevo_web::server_supervisor
