# The real application run in process (the server road and the server's lifetime, credentials,
# the folder picker, the command bridge) against the staged installation; run under xvfb-run
# and tests/session/with-keyring.sh.
# The shared harness is built once, not once per test binary.
add_library(mirevo_road_support STATIC ${MIREVO_TEST_DIR}/road_gui/road_app.cc)
target_include_directories(mirevo_road_support PUBLIC ${MIREVO_TEST_DIR})
target_link_libraries(mirevo_road_support
  PUBLIC mirevo_main_lib mirevo_gui_harness mirevo_shell_run GTest::gtest)
set(MIREVO_ROAD_LIBS mirevo_road_support)

mirevo_add_test(road_server_test gui TIMEOUT 150
  SOURCES ${MIREVO_TEST_DIR}/road_gui/server_road_test.cc
  LIBS ${MIREVO_ROAD_LIBS})
mirevo_add_test(road_credential_test gui TIMEOUT 150
  SOURCES ${MIREVO_TEST_DIR}/road_gui/credential_test.cc
  LIBS ${MIREVO_ROAD_LIBS} PkgConfig::SECRET)
mirevo_add_test(road_server_lifetime_test gui TIMEOUT 120
  SOURCES ${MIREVO_TEST_DIR}/road_gui/server_lifetime_test.cc
  LIBS ${MIREVO_ROAD_LIBS})
mirevo_add_test(road_folder_picker_test gui TIMEOUT 120
  SOURCES ${MIREVO_TEST_DIR}/road_gui/folder_picker_test.cc
  LIBS ${MIREVO_ROAD_LIBS})
mirevo_add_test(road_bridge_test gui TIMEOUT 150
  SOURCES ${MIREVO_TEST_DIR}/road_gui/bridge_road_test.cc
  LIBS ${MIREVO_ROAD_LIBS})

foreach(road_test road_server_test road_credential_test road_server_lifetime_test
        road_folder_picker_test road_bridge_test)
  # They run the staged shell's installation and the demo payload.
  add_dependencies(${road_test} mirevo_stage)
endforeach()
