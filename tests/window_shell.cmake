add_library(mirevo_gui_harness STATIC ${MIREVO_TEST_DIR}/support/gui_harness.cc
  ${MIREVO_TEST_DIR}/support/stderr_capture.cc)
target_include_directories(mirevo_gui_harness PUBLIC ${MIREVO_TEST_DIR})
target_link_libraries(mirevo_gui_harness PUBLIC mirevo_window_shell)

mirevo_add_test(window_shell_test gui
  SOURCES ${MIREVO_TEST_DIR}/window_shell/window_shell_test.cc
          ${MIREVO_TEST_DIR}/window_shell/bridge_test.cc
  LIBS mirevo_gui_harness mirevo_test_loopback)
# The same windows at a scale factor of 2: logical sizes stay, physical sizes double.
gtest_discover_tests(window_shell_test TEST_PREFIX "scale2." DISCOVERY_TIMEOUT 60
  PROPERTIES LABELS gui TIMEOUT 300 ENVIRONMENT "GDK_SCALE=2")
mirevo_add_test(window_shell_page_wait_test gui
  SOURCES ${MIREVO_TEST_DIR}/window_shell/page_wait_test.cc
  LIBS mirevo_gui_harness mirevo_test_loopback)
# Each case forks the application into a child process that ends itself.
mirevo_add_test(window_shell_exit_test gui TIMEOUT 60
  SOURCES ${MIREVO_TEST_DIR}/window_shell/exit_test.cc
  LIBS mirevo_gui_harness)

# The bridge's body decoding and the runtime's pools, without a display.
mirevo_add_test(window_shell_unit_test unit
  SOURCES ${MIREVO_TEST_DIR}/window_shell/ipc_body_test.cc
          ${MIREVO_TEST_DIR}/window_shell/runtime_test.cc
  LIBS mirevo_window_shell)

# What pages name and tasks that throw: the shell's memory against a same-run baseline, and the
# line and the loop or pool going on.
mirevo_add_test(window_shell_boundary_test gui TIMEOUT 900
  SOURCES ${MIREVO_TEST_DIR}/window_shell/page_names_test.cc
          ${MIREVO_TEST_DIR}/window_shell/guard_test.cc
  LIBS mirevo_gui_harness)
