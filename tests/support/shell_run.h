// Runs the staged shell as a user would: a fresh installed layout in a temporary directory,
// the real executable, its standard error collected, and the processes it started found again.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/result.h"
#include "support/loopback.h"

namespace mirevo_web::testing {

using mirevo_test::connection_refused;
using mirevo_test::free_port;
using mirevo_test::http_get_status;

struct Install {
  std::filesystem::path root;
  // Set by make_install: removes `root` once the last copy of this install is gone.
  std::shared_ptr<void> owner;
  std::filesystem::path executable() const { return root / "bin" / "mirevo-web-desktop"; }
  std::filesystem::path payload() const { return root / "lib" / "mirevo-web" / "payload"; }
};

// bin/mirevo-web-desktop (a hard link to, or a copy of, the staged build), bin/node (a link to the
// staged node) and lib/mirevo-web/payload: the demo product's, or a copy of `payload_source`,
// given tests/fixtures/payloads/unpack.mjs when it brings no unpacker of its own. The directory
// goes with the last copy of the returned value.
Install make_install(const std::optional<std::filesystem::path>& payload_source = std::nullopt);

// A fixture payload from tests/fixtures/payloads/<name>.
std::filesystem::path fixture_payload(const std::string& name);

class ShellRun {
 public:
  struct Options {
    std::map<std::string, std::string> env;
    std::vector<std::string> env_remove;
    bool close_stderr = false;  // start the shell with descriptor 2 closed
    // Standard error a pipe that the test holds and never reads: the shell's text is not
    // collected then.
    bool stuck_stderr = false;
    // The shell leads a session of its own whose controlling terminal is a new pseudo-terminal,
    // set raw and with `stty tostop`, as its standard error; the text is read from its master.
    bool terminal_stderr = false;
    std::optional<std::filesystem::path> working_dir;  // else the test's own
  };
  static Result<std::unique_ptr<ShellRun>> start(const Install& install, const Options& options);
  ~ShellRun();

  pid_t pid() const { return pid_; }
  // Waits until standard error holds `needle`.
  bool wait_for_stderr(const std::string& needle, int timeout_ms = 20000);
  std::string stderr_text();
  size_t count_in_stderr(const std::string& needle);
  void send_signal(int signal);
  // The exit status, or none when the shell is still running after `timeout_ms`.
  std::optional<ExitStatus> wait_exit(int timeout_ms = 20000);

 private:
  struct Shared;
  pid_t pid_ = -1;
  std::shared_ptr<Shared> shared_;
  std::optional<ExitStatus> status_;
};

// Live processes whose environment carries name=value.
std::vector<pid_t> processes_with_env(const std::string& name, const std::string& value);
// Whether a process is still alive (not a zombie).
bool process_alive(pid_t pid);
// Live processes whose environment carries MIREVO_WEB_SHELL_PID=<shell>: the servers it started.
std::vector<pid_t> servers_of(pid_t shell);
// Waits until a server of the shell answers HTTP; its port, or 0 after about 20 s.
uint16_t wait_for_server(ShellRun& run);
// The value of `name` in a live process's environment.
std::optional<std::string> process_env(pid_t pid, const std::string& name);
// Waits until `servers_of(shell)` is empty.
bool no_servers_left(pid_t shell, int timeout_ms = 8000);
// A first port with the shell's 20 candidates after it free, from a block below the ephemeral
// range that no other test process on this machine holds (a claim held until this process
// ends). Parallel tests, of this run or of another, thus never start servers in each other's
// ranges.
uint16_t claim_port_range();

}  // namespace mirevo_web::testing
