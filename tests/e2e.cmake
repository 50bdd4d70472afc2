# The window-close test talks to the X server as a window manager would.
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)

add_library(mirevo_shell_run STATIC ${MIREVO_TEST_DIR}/support/shell_run.cc)
target_include_directories(mirevo_shell_run PUBLIC ${MIREVO_TEST_DIR})
target_link_libraries(mirevo_shell_run PUBLIC mirevo_base mirevo_test_loopback)
target_compile_definitions(mirevo_shell_run PRIVATE
  MIREVO_STAGE_DIR="${MIREVO_STAGE_DIR}" MIREVO_TEST_DIR="${MIREVO_TEST_DIR}")

mirevo_add_test(shell_process_test e2e TIMEOUT 200
  SOURCES ${MIREVO_TEST_DIR}/e2e/shell_process_test.cc
  LIBS mirevo_shell_run PkgConfig::X11)
# The staged shell and the demo payload must be built before these run.
add_dependencies(shell_process_test mirevo_stage)

# A real minute passes in the watchdog's restart test, and its waits scale.
mirevo_add_test(shell_children_test e2e TIMEOUT 360
  SOURCES ${MIREVO_TEST_DIR}/e2e/shell_children_test.cc
  LIBS mirevo_shell_run)
add_dependencies(shell_children_test mirevo_stage)
