// With no Secret Service to reach, every operation answers its error text, the start-up read gives
// none, and nothing at all is printed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

// The parent's environment, which run_probe filters before handing it to the probe.
extern char** environ;

namespace {

// Owns one descriptor and closes it on destruction; -1 means nothing is owned. Copying is deleted
// so a descriptor is never closed twice.
struct Descriptor {
  int fd = -1;
  explicit Descriptor(int value) : fd(value) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
};

// The child's writes went through a duplicate that shares this descriptor's file offset, so the
// offset sits at the end. Seeking to 0 first is what makes the read return anything.
std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  lseek(fd, 0, SEEK_SET);
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

// wait_status stays -1 when the probe could not be started, and -1 is not a normal exit status, so
// expect_unreachable's WIFEXITED assertion fails.
struct ProbeRun {
  int wait_status = -1;
  std::string out;
  std::string err;
  std::string report;
};

// Runs the probe with the current environment minus everything that could lead to a bus or a
// display, plus `extra`.
ProbeRun run_probe(const std::vector<std::string>& extra) {
  // Each prefix ends in '=', so only that exact variable is dropped. For example, "DISPLAY="
  // removes DISPLAY but keeps a variable named DISPLAYX.
  const std::vector<std::string> dropped = {"DISPLAY=",
                                            "WAYLAND_DISPLAY=",
                                            "DBUS_SESSION_BUS_ADDRESS=",
                                            "DBUS_STARTER_ADDRESS=",
                                            "DBUS_STARTER_BUS_TYPE=",
                                            "XDG_RUNTIME_DIR=",
                                            "G_MESSAGES_DEBUG=",
                                            "G_DEBUG=",
                                            "GNOME_KEYRING_CONTROL="};
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    bool keep = true;
    for (const auto& prefix : dropped) keep = keep && text.rfind(prefix, 0) != 0;
    if (keep) env.push_back(text);
  }
  // `extra` is appended after filtering, so its entries survive even when they name a dropped
  // variable, as XDG_RUNTIME_DIR does in NoBusAddressAndNoDisplay.
  env.insert(env.end(), extra.begin(), extra.end());
  std::vector<char*> envp;
  // envp points into env's strings, so env must not change until posix_spawn has returned.
  for (auto& text : env) envp.push_back(text.data());
  envp.push_back(nullptr);

  // Memory files take everything the child writes without anyone reading meanwhile. MFD_CLOEXEC
  // keeps them out of the child except where dup2 places them.
  Descriptor out(memfd_create("probe-stdout", MFD_CLOEXEC));
  Descriptor err(memfd_create("probe-stderr", MFD_CLOEXEC));
  Descriptor report(memfd_create("probe-report", MFD_CLOEXEC));
  Descriptor null(open("/dev/null", O_RDONLY | O_CLOEXEC));
  ProbeRun run;
  if (out.fd < 0 || err.fd < 0 || report.fd < 0 || null.fd < 0) return run;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input comes from /dev/null, and descriptor 3 becomes the report channel the probe
  // writes to.
  posix_spawn_file_actions_adddup2(&actions, null.fd, 0);
  posix_spawn_file_actions_adddup2(&actions, out.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err.fd, 2);
  posix_spawn_file_actions_adddup2(&actions, report.fd, 3);
  std::string path = MIREVO_CREDENTIAL_PROBE;
  char* argv[] = {path.data(), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return run;
  // The outputs are read only after the child has been reaped, so they are complete.
  waitpid(pid, &run.wait_status, 0);
  run.out = read_all(out.fd);
  run.err = read_all(err.fd);
  run.report = read_all(report.fd);
  return run;
}

// name -> (kind, text)
std::map<std::string, std::pair<std::string, std::string>> parse(const std::string& report) {
  // Lines without two tabs are skipped, and a repeated name keeps its last outcome.
  std::map<std::string, std::pair<std::string, std::string>> outcomes;
  std::istringstream lines(report);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t first = line.find('\t');
    const size_t second = line.find('\t', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    outcomes[line.substr(0, first)] = {line.substr(first + 1, second - first - 1),
                                       line.substr(second + 1)};
  }
  return outcomes;
}

void expect_unreachable(const ProbeRun& run) {
  // Catches a crash, a failed spawn and the probe's exit code 2 from a failed report write.
  ASSERT_TRUE(WIFEXITED(run.wait_status)) << "status " << run.wait_status;
  ASSERT_EQ(WEXITSTATUS(run.wait_status), 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");

  // Every failing operation must start with this text and add the store's own description after
  // it.
  const std::string prefix = "无法定位 keychain 条目: ";
  const auto outcomes = parse(run.report);
  for (const char* name :
       {"read_stored_credential", "write_stored_credential", "delete_stored_credential",
        "load_credential", "store_credential", "clear_credential"}) {
    SCOPED_TRACE(name);
    // Requiring exactly one entry per name shows that the probe reached and reported every
    // operation.
    ASSERT_EQ(outcomes.count(name), 1u);
    const auto& [kind, text] = outcomes.at(name);
    EXPECT_EQ(kind, "error");
    EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
    EXPECT_GT(text.size(), prefix.size()) << "the store's own description is missing";
  }
  ASSERT_EQ(outcomes.count("load_credential_at_startup"), 1u);
  // The start-up read is expected to swallow the failure and answer none rather than an error.
  EXPECT_EQ(outcomes.at("load_credential_at_startup").first, "none");
}

TEST(CredentialStoreNoService, BusAddressLeadsNowhere) {
  // The address names a socket path that does not exist, so connecting to the bus fails.
  expect_unreachable(run_probe({"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent"}));
}

// No address at all: the bus client looks in the runtime directory and then tries to autolaunch
// a bus, which fails without a display.
TEST(CredentialStoreNoService, NoBusAddressAndNoDisplay) {
  // mkdtemp fills in the X's in place. The new directory is empty, so the bus client finds no
  // socket there.
  char runtime[] = "/tmp/credential-no-bus.XXXXXX";
  ASSERT_NE(mkdtemp(runtime), nullptr);
  const ProbeRun run = run_probe({std::string("XDG_RUNTIME_DIR=") + runtime});
  // Removed only after run_probe has waited for the probe, so the directory exists throughout the
  // run.
  rmdir(runtime);
  expect_unreachable(run);
}

// A session bus of its own that offers nothing and starts nothing on demand.
struct EmptyBus {
  // An empty address or a pid of -1 marks a failed setup, which the test asserts against before
  // running the probe.
  std::string directory;
  std::string address;
  pid_t pid = -1;

  EmptyBus() {
    char path[] = "/tmp/credential-empty-bus.XXXXXX";
    if (mkdtemp(path) == nullptr) return;
    directory = path;
    // The configuration declares no service directory, so the bus can start nothing on demand, and
    // its default policy allows every send and every name.
    std::ofstream(directory + "/bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:path="
        << directory
        << "/bus</listen><policy context=\"default\"><allow send_destination=\"*\" "
           "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
           "</busconfig>\n";
    int address_pipe[2];
    if (pipe2(address_pipe, O_CLOEXEC) != 0) return;
    Descriptor read_end(address_pipe[0]);
    Descriptor write_end(address_pipe[1]);
    Descriptor null(open("/dev/null", O_RDWR | O_CLOEXEC));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, null.fd, 0);
    posix_spawn_file_actions_adddup2(&actions, null.fd, 1);
    posix_spawn_file_actions_adddup2(&actions, null.fd, 2);
    // With --print-address=3 the daemon writes its address to descriptor 3, which is the pipe's
    // write end here.
    posix_spawn_file_actions_adddup2(&actions, write_end.fd, 3);
    std::string program = "dbus-daemon";
    std::string config = "--config-file=" + directory + "/bus.conf";
    std::string nofork = "--nofork";
    std::string print = "--print-address=3";
    char* argv[] = {program.data(), config.data(), nofork.data(), print.data(), nullptr};
    const int spawned = posix_spawnp(&pid, "dbus-daemon", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      pid = -1;
      return;
    }
    // The parent's copy of the write end is closed so that read sees end of file if the daemon
    // dies without printing. Otherwise read would block forever.
    close(write_end.fd);
    write_end.fd = -1;
    char buffer[512];
    ssize_t n;
    while ((n = read(read_end.fd, buffer, sizeof buffer)) > 0) {
      address.append(buffer, static_cast<size_t>(n));
      if (address.find('\n') != std::string::npos) break;
    }
    // Keeps only the first line. If no newline arrived, find returns npos and the whole text is
    // kept.
    address = address.substr(0, address.find('\n'));
  }
  EmptyBus(const EmptyBus&) = delete;
  EmptyBus& operator=(const EmptyBus&) = delete;
  ~EmptyBus() {
    if (pid > 0) {
      // Reaps the daemon after SIGTERM so the socket file can be removed without it being
      // recreated.
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    if (!directory.empty()) {
      // rmdir fails on a non-empty directory, so the configuration and the socket are unlinked
      // first.
      unlink((directory + "/bus.conf").c_str());
      unlink((directory + "/bus").c_str());
      rmdir(directory.c_str());
    }
  }
};

TEST(CredentialStoreNoService, BusWithoutSecretService) {
  EmptyBus bus;
  ASSERT_GT(bus.pid, 0);
  ASSERT_FALSE(bus.address.empty());
  expect_unreachable(run_probe({"DBUS_SESSION_BUS_ADDRESS=" + bus.address}));
}

}  // namespace
