# The bridge's body and argument decoding under libFuzzer (clang only): configure with
# -DMIREVO_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++-14, build ipc_body_fuzz, run tests/fuzz/run.sh.
# The sources under test are compiled into the target itself, instrumented; nothing else is.
if(NOT MIREVO_FUZZ)
  return()
endif()
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "MIREVO_FUZZ needs clang (libFuzzer), not ${CMAKE_CXX_COMPILER_ID}")
endif()
set(src ${PROJECT_SOURCE_DIR}/src)
add_executable(ipc_body_fuzz ${MIREVO_TEST_DIR}/fuzz/ipc_body_fuzz.cc
  ${src}/window_shell/ipc_body.cc ${src}/window_shell/invoke.cc ${src}/window_shell/runtime.cc
  ${src}/window_shell/testing.cc ${src}/pane_relay/envelope.cc ${src}/native_layout/geometry.cc
  ${src}/base/json.cc ${src}/base/text.cc ${src}/base/format.cc ${src}/base/eprint.cc ${src}/base/guarded.cc)
target_include_directories(ipc_body_fuzz PRIVATE ${src})
# Optimised again, over the tests' -O0: the run's executions per second are its coverage.
target_compile_options(ipc_body_fuzz PRIVATE -O2
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
target_link_options(ipc_body_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_libraries(ipc_body_fuzz PRIVATE
  nlohmann_json::nlohmann_json Threads::Threads PkgConfig::GLIB PkgConfig::GTK PkgConfig::WEBKIT)
