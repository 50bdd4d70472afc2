#include "support/shell_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

#include "base/fd.h"
#include "support/common.h"

namespace mirevo_web::testing {
namespace fs = std::filesystem;

namespace {

fs::path temp_root() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/mirevo-install.XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  char* made = mkdtemp(buffer.data());
  return made != nullptr ? fs::path(made) : fs::path();
}

}  // namespace

fs::path fixture_payload(const std::string& name) {
  return fs::path(MIREVO_TEST_DIR) / "fixtures" / "payloads" / name;
}

Install make_install(const std::optional<fs::path>& payload_source) {
  Install install{temp_root()};
  install.owner = std::shared_ptr<void>(nullptr, [root = install.root](void*) {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  });
  fs::path stage = MIREVO_STAGE_DIR;
  fs::create_directories(install.root / "bin");
  // A hard link keeps the executable's own path inside the install without copying 40 MB.
  std::error_code link_error;
  fs::create_hard_link(stage / "bin" / "mirevo-web-desktop", install.executable(), link_error);
  if (link_error) fs::copy_file(stage / "bin" / "mirevo-web-desktop", install.executable());
  fs::create_symlink(stage / "bin" / "node", install.root / "bin" / "node");
  fs::create_directories(install.payload());
  fs::path source = payload_source.value_or(stage / "lib" / "mirevo-web" / "payload");
  fs::copy(source, install.payload(), fs::copy_options::recursive);
  // Most fixtures differ only in their server: they share one unpacker that answers it.
  if (!fs::exists(install.payload() / "unpack.mjs")) {
    fs::copy_file(fs::path(MIREVO_TEST_DIR) / "fixtures" / "payloads" / "unpack.mjs",
                  install.payload() / "unpack.mjs");
  }
  return install;
}

struct ShellRun::Shared {
  std::mutex mutex;
  std::condition_variable grew;
  std::string text;
  UniqueFd unread;
};

namespace {

// A pseudo-terminal's master and slave, the slave set raw (so that what the shell writes arrives
// unchanged) and with TOSTOP (so that a background group writing to it stops).
Result<std::pair<int, int>> open_terminal() {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return unexpected(std::string("posix_openpt failed"));
  const char* slave_path = nullptr;
  if (grantpt(master) != 0 || unlockpt(master) != 0 || (slave_path = ptsname(master)) == nullptr) {
    close(master);
    return unexpected(std::string("no pseudo-terminal slave"));
  }
  const int slave = open(slave_path, O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios mode{};
  if (slave < 0 || tcgetattr(slave, &mode) != 0) {
    if (slave >= 0) close(slave);
    close(master);
    return unexpected(std::string("the pseudo-terminal cannot be set up"));
  }
  cfmakeraw(&mode);
  mode.c_lflag |= TOSTOP;
  if (tcsetattr(slave, TCSANOW, &mode) != 0) {
    close(slave);
    close(master);
    return unexpected(std::string("tcsetattr failed"));
  }
  return std::pair{master, slave};
}

}  // namespace

Result<std::unique_ptr<ShellRun>> ShellRun::start(const Install& install, const Options& options) {
  // The read end (a terminal's master) and the shell's standard error (its slave).
  int pipe_fds[2];
  if (options.terminal_stderr) {
    auto terminal = open_terminal();
    if (!terminal) return unexpected(terminal.error());
    pipe_fds[0] = terminal->first;
    pipe_fds[1] = terminal->second;
  } else if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    return unexpected(std::string("pipe failed"));
  }
  pid_t pid = fork();
  if (pid < 0) return unexpected(std::string("fork failed"));
  if (pid == 0) {
    for (const std::string& name : options.env_remove) unsetenv(name.c_str());
    for (const auto& [name, value] : options.env) setenv(name.c_str(), value.c_str(), 1);
    signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Standard input first: opened after closing descriptor 2 it would land there.
    if (options.working_dir && chdir(options.working_dir->c_str()) != 0) _exit(126);
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    dup2(null_fd, STDIN_FILENO);
    if (options.close_stderr) {
      close(STDERR_FILENO);
    } else {
      // A session leader's controlling terminal has the leader's group in the foreground.
      if (options.terminal_stderr && (setsid() < 0 || ioctl(pipe_fds[1], TIOCSCTTY, 0) != 0)) {
        _exit(125);
      }
      dup2(pipe_fds[1], STDERR_FILENO);
    }
    std::string program = install.executable().string();
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(pipe_fds[1]);
  auto run = std::unique_ptr<ShellRun>(new ShellRun());
  run->pid_ = pid;
  run->shared_ = std::make_shared<Shared>();
  if (options.stuck_stderr) {
    // Held open and never read, for the life of the run.
    run->shared_->unread = UniqueFd(pipe_fds[0]);
    return run;
  }
  // A terminal's master reads EIO once no process holds its slave any more: the end, as for a
  // pipe.
  std::thread([shared = run->shared_, fd = pipe_fds[0]] {
    char buffer[4096];
    for (;;) {
      ssize_t got = read(fd, buffer, sizeof buffer);
      if (got <= 0) break;
      std::lock_guard lock(shared->mutex);
      shared->text.append(buffer, static_cast<size_t>(got));
      shared->grew.notify_all();
    }
    close(fd);
  }).detach();
  return run;
}

ShellRun::~ShellRun() {
  if (!status_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool ShellRun::wait_for_stderr(const std::string& needle, int timeout_ms) {
  std::unique_lock lock(shared_->mutex);
  return shared_->grew.wait_for(lock,
                                mirevo_test::hang_limit(std::chrono::milliseconds(timeout_ms)),
                                [&] { return shared_->text.find(needle) != std::string::npos; });
}

std::string ShellRun::stderr_text() {
  std::lock_guard lock(shared_->mutex);
  return shared_->text;
}

size_t ShellRun::count_in_stderr(const std::string& needle) {
  std::string text = stderr_text();
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

void ShellRun::send_signal(int signal) { kill(pid_, signal); }

std::optional<ExitStatus> ShellRun::wait_exit(int timeout_ms) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() +
                  mirevo_test::hang_limit(std::chrono::milliseconds(timeout_ms));
  while (std::chrono::steady_clock::now() < deadline) {
    int wait_status = 0;
    pid_t done = waitpid(pid_, &wait_status, WNOHANG);
    if (done == pid_) {
      status_ = ExitStatus::from_wait_status(wait_status);
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

std::optional<std::string> process_env(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  if (!in) return std::nullopt;
  std::string entry;
  std::string prefix = name + "=";
  while (std::getline(in, entry, '\0')) {
    if (entry.rfind(prefix, 0) == 0) return entry.substr(prefix.size());
  }
  return std::nullopt;
}

bool process_alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // A zombie has already ended.
  auto close_paren = line.rfind(')');
  return !(close_paren != std::string::npos && close_paren + 2 < line.size() &&
           line[close_paren + 2] == 'Z');
}

std::vector<pid_t> processes_with_env(const std::string& env_name, const std::string& wanted) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = static_cast<pid_t>(std::stol(name));
    if (process_alive(pid) && process_env(pid, env_name) == wanted) found.push_back(pid);
  }
  return found;
}

std::vector<pid_t> servers_of(pid_t shell) {
  return processes_with_env("MIREVO_WEB_SHELL_PID", std::to_string(shell));
}

uint16_t wait_for_server(ShellRun& run) {
  uint16_t answered = 0;
  mirevo_test::wait_for(
      [&] {
        for (pid_t server : servers_of(run.pid())) {
          if (auto port = process_env(server, "PORT")) {
            auto status = http_get_status(static_cast<uint16_t>(std::stoi(*port)));
            if (status) answered = static_cast<uint16_t>(std::stoi(*port));
          }
        }
        return answered != 0;
      },
      std::chrono::seconds(20));
  return answered;
}

bool no_servers_left(pid_t shell, int timeout_ms) {
  return mirevo_test::wait_for([&] { return servers_of(shell).empty(); },
                               std::chrono::milliseconds(timeout_ms));
}

namespace {

// Whether something could bind `port` on the loopback address as a server does (SO_REUSEADDR,
// so connections of earlier tests winding down do not count): no process listens there.
bool port_bindable(uint16_t port) { return mirevo_test::bind_loopback(port, true).valid(); }

}  // namespace

uint16_t claim_port_range() {
  constexpr uint16_t kFirstBlock = 10000;
  constexpr uint16_t kBlockSize = 20;
  constexpr int kBlocks = 1100;  // up to 32000, below the ephemeral range
  for (int block = 0; block < kBlocks; ++block) {
    // The claim is an abstract socket named for the block: machine-wide, so test runs of other
    // sessions (other build trees, a CI run beside a developer's) never share a block either,
    // and it goes with the process, leaving no file behind.
    UniqueFd claim = mirevo_test::bind_abstract_unix("mirevo-test-ports-" + std::to_string(block));
    if (!claim) continue;
    auto first = static_cast<uint16_t>(kFirstBlock + block * kBlockSize);
    // WebKit, as every browser, refuses to load the Fetch standard's "bad ports"; of those only
    // 10080 lies in this range, and a page there would stay blank.
    if (first <= 10080 && 10080 < first + kBlockSize) continue;
    bool all_free = true;
    for (uint16_t p = first; p < first + kBlockSize && all_free; ++p) all_free = port_bindable(p);
    if (!all_free) continue;
    // Held, and the block ours, for the life of the process.
    (void)claim.release();
    return first;
  }
  return free_port();
}

}  // namespace mirevo_web::testing
