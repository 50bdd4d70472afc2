// What the package tests share: running the packagers' tools, listing a tree, and starting an
// installed shell from outside the build tree until the demo UI has loaded and it has quit.
#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/shell_run.h"

namespace mirevo_web::testing {

// Runs `argv` to the end with `env` set; its standard output. Fails the test on any exit but 0.
std::string run_tool(const std::vector<std::string>& argv,
                     const std::map<std::string, std::string>& env = {});

// `cmake --install` of the build tree with --prefix `prefix` and DESTDIR `destdir`; the tree
// it made, destdir + prefix.
std::filesystem::path install_build(const std::filesystem::path& destdir,
                                    const std::string& prefix);

// Every file and link below `root` (directories left out), as paths relative to it.
std::set<std::string> files_below(const std::filesystem::path& root);

// A PNG's width and height from its header; 0 x 0 when it is none.
std::pair<uint32_t, uint32_t> png_size(const std::filesystem::path& path);

// Starts `launch`'s shell in a working directory under `scratch` with `env` over a clean test
// environment, and checks the road a user sees: its server answers, run by the node beside the
// shell's (resolved) executable; the host page loads the demo UI, which sends its load beacon;
// SIGTERM ends it with code 0, and no process it started is left.
void expect_demo_ui_then_clean_exit(const Install& launch, const std::filesystem::path& scratch,
                                    const std::map<std::string, std::string>& env = {});

// Starts `launch`'s shell without APPDIR and checks that it reports the unpacker missing at
// `unpacker`, then quits with code 0.
void expect_payload_missing_at(const Install& launch, const std::filesystem::path& scratch,
                               const std::filesystem::path& unpacker);

// Makes the unpacker in `payload_dir` leave a mark in the scratch folder of the run that starts
// it, so a test can tell which of two payloads a shell used.
void mark_unpacker_runs(const std::filesystem::path& payload_dir);
// Whether a marked unpacker ran for the run in `scratch`.
bool unpacker_ran(const std::filesystem::path& scratch);

}  // namespace mirevo_web::testing
