add_library(mirevo_gui_harness STATIC ${MIREVO_TEST_DIR}/support/gui_harness.cc)
target_include_directories(mirevo_gui_harness PUBLIC ${MIREVO_TEST_DIR})
target_link_libraries(mirevo_gui_harness PUBLIC mirevo_window_shell)

mirevo_add_test(window_shell_test gui
  SOURCES ${MIREVO_TEST_DIR}/window_shell/window_shell_test.cc
          ${MIREVO_TEST_DIR}/window_shell/bridge_test.cc
  LIBS mirevo_gui_harness)
