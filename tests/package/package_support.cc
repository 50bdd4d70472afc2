/*
 * Shared helpers for the package tests. Tools run through run_process_output, and failures are
 * reported to gtest instead of thrown. install_build drives cmake --install into a DESTDIR, and
 * the tree and PNG readers inspect what it laid out. The two shell checks share run_options, which
 * gives each run its own working directory, port range, runtime root and timing log under its
 * scratch path, and expect_clean_exit, which ends the run with SIGTERM. mark_unpacker_runs must
 * run on a payload before the shell starts, since the mark lands under the MIREVO_PACKAGE_TEST_RUN
 * directory that run_options sets.
 */
#include "package/package_support.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>

#include "base/process.h"
#include "base/testing.h"
#include "support/common.h"

namespace mirevo_web::testing {
namespace fs = std::filesystem;

// A spawn error adds a failure and returns an empty string, so the caller's comparison fails
// instead of crashing. A nonzero exit is only an EXPECT, so its output is still returned to the
// caller.
std::string run_tool(const std::vector<std::string>& argv,
                     const std::map<std::string, std::string>& env) {
  SpawnOptions options;
  options.program = argv.at(0);
  // argv.at(0) throws on an empty argv; every later element becomes an argument.
  options.args.assign(argv.begin() + 1, argv.end());
  options.env_set = env;
  auto output = run_process_output(options);
  if (!output) {
    ADD_FAILURE() << argv[0] << ": " << output.error();
    return "";
  }
  EXPECT_TRUE(output->status.success()) << argv[0] << " failed:\n" << output->stdout_bytes;
  return output->stdout_bytes;
}

// Joining an absolute prefix would replace destdir, so only its relative part is appended. For
// destdir /tmp/s/destdir and prefix /opt/mirevo-web the result is /tmp/s/destdir/opt/mirevo-web.
fs::path install_build(const fs::path& destdir, const std::string& prefix) {
  run_tool({MIREVO_CMAKE_COMMAND, "--install", MIREVO_BINARY_DIR, "--prefix", prefix},
           {{"DESTDIR", destdir.string()}});
  return destdir / fs::path(prefix).relative_path();
}

std::set<std::string> files_below(const fs::path& root) {
  std::set<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // is_directory follows links, so without the is_symlink test a link to a directory would be
    // dropped; the iterator does not descend into it, so it is listed as one entry.
    if (!entry.is_directory() || entry.is_symlink()) {
      files.insert(fs::relative(entry.path(), root).string());
    }
  }
  return files;
}

std::pair<uint32_t, uint32_t> png_size(const fs::path& path) {
  // Only the first 24 bytes are needed: the signature, the first chunk's length and type, then
  // IHDR's width and height. A shorter file, or one with another signature or first chunk, gives 0
  // x 0.
  std::string head = mirevo_test::read_file(path).substr(0, 24);
  if (head.size() < 24 || head.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 ||
      head.compare(12, 4, "IHDR") != 0) {
    return {0, 0};
  }
  // Reads four bytes as an unsigned big-endian number, so bytes 00 00 00 80 at offset 16 give a
  // width of 128. The cast to uint8_t stops a byte such as 0x80 in a signed char from spreading
  // sign bits.
  auto big_endian = [&](size_t at) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<uint8_t>(head[at + i]);
    return value;
  };
  return {big_endian(16), big_endian(20)};
}

namespace {

// What every run of an installed shell gets: a start-up outside the build tree, ports and a
// runtime root of its own, the demo server's timing log (which notes the UI's load beacon) and a
// marker that every process it starts inherits.
ShellRun::Options run_options(const fs::path& scratch,
                              const std::map<std::string, std::string>& env) {
  ShellRun::Options options;
  fs::create_directories(scratch / "cwd");
  options.working_dir = scratch / "cwd";
  // These three variables are dropped from the inherited environment, so only `env` can set them.
  // A test that passes APPDIR alone decides which payload rule applies.
  options.env_remove = {"APPDIR", "MIREVO_WEB_SHELL_TOKEN", "MIREVO_WEB_NATIVE_CHILD_WEBVIEWS"};
  options.env = env;
  options.env["MIREVO_WEB_DESKTOP_PORT"] = std::to_string(claim_port_range());
  options.env["MIREVO_WEB_RUNTIME_ROOT"] = (scratch / "runtime").string();
  options.env["MIREVO_DEMO_BENCH_LOG"] = (scratch / "timing.log").string();
  // The marker does two jobs: processes_with_env finds any surviving process by it, and the marked
  // unpacker writes its mark into this directory.
  options.env["MIREVO_PACKAGE_TEST_RUN"] = scratch.string();
  return options;
}

void expect_clean_exit(ShellRun& run, const fs::path& scratch) {
  // A shell that does not end within the wait fails with its stderr. A death by signal shows as a
  // nonzero code, with the signal printed.
  run.send_signal(SIGTERM);
  auto status = run.wait_exit(20000);
  ASSERT_TRUE(status) << "the shell did not exit\n" << run.stderr_text();
  EXPECT_EQ(status->code, 0) << "signal " << status->signal << "\n" << run.stderr_text();
  // Processes the shell started may end a little after it, so this polls for up to ten seconds
  // until none carries this run's marker.
  EXPECT_TRUE(mirevo_test::wait_for(
      [&] { return processes_with_env("MIREVO_PACKAGE_TEST_RUN", scratch.string()).empty(); },
      std::chrono::seconds(10)))
      << "a process of the shell outlived it";
}

}  // namespace

void expect_demo_ui_then_clean_exit(const Install& launch, const fs::path& scratch,
                                    const std::map<std::string, std::string>& env) {
  // An ASSERT in a void function returns from it, so no later step runs without a started shell.
  auto started = ShellRun::start(launch, run_options(scratch, env));
  ASSERT_TRUE(started) << started.error();
  ShellRun& run = **started;

  uint16_t port = wait_for_server(run);
  ASSERT_NE(port, 0) << "no server answered\n" << run.stderr_text();
  // Exactly one server process is expected; its /proc exe link names the binary it actually runs.
  std::vector<pid_t> servers = servers_of(run.pid());
  ASSERT_EQ(servers.size(), 1u);
  std::error_code error;
  fs::path server_program = fs::read_symlink("/proc/" + std::to_string(servers[0]) + "/exe", error);
  // Both sides are resolved, so a shell started through a link such as the package's /usr/bin
  // entry is matched against the node in its real directory.
  EXPECT_EQ(server_program,
            fs::canonical(fs::canonical(launch.executable()).parent_path() / "node"))
      << "the server does not run the node beside the shell";

  EXPECT_TRUE(mirevo_test::wait_for(
      [&] {
        return mirevo_test::read_file(scratch / "timing.log").find(R"("event":"loaded")") !=
               std::string::npos;
      },
      std::chrono::seconds(30)))
      << "the demo UI did not load\n"
      << run.stderr_text();
  // A run that loaded the UI still fails if this phrase appears in its stderr.
  EXPECT_EQ(run.stderr_text().find("启动失败"), std::string::npos) << run.stderr_text();
  expect_clean_exit(run, scratch);
}

// The file is opened for appending, so the unpacker's own code stays intact and runs first. The
// line writes only when the variable is set, so other runs leave no mark.
void mark_unpacker_runs(const fs::path& payload_dir) {
  // The demo unpacker is a module that imports fs and path; run_options names the scratch.
  std::ofstream(payload_dir / "unpack.mjs", std::ios::app)
      << "\nif (process.env.MIREVO_PACKAGE_TEST_RUN) fs.writeFileSync(path.join("
         "process.env.MIREVO_PACKAGE_TEST_RUN, 'marked-unpacker-ran'), '');\n";
}

bool unpacker_ran(const fs::path& scratch) { return fs::exists(scratch / "marked-unpacker-ran"); }

// run_options strips any inherited APPDIR and none is passed here. The shell therefore tries only
// its other rules, and the message must name the exact path it looked at.
void expect_payload_missing_at(const Install& launch, const fs::path& scratch,
                               const fs::path& unpacker) {
  auto started = ShellRun::start(launch, run_options(scratch, {}));
  ASSERT_TRUE(started) << started.error();
  ShellRun& run = **started;
  EXPECT_TRUE(run.wait_for_stderr("随包解包器缺失：" + unpacker.string() + "（payload-missing）"))
      << run.stderr_text();
  expect_clean_exit(run, scratch);
}

}  // namespace mirevo_web::testing
