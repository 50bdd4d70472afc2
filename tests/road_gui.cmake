# The real application run in process (server road, credentials, folder picker) against the
# staged installation; run under xvfb-run and tests/session/with-keyring.sh.
set(MIREVO_ROAD_SUPPORT ${MIREVO_TEST_DIR}/road_gui/road_app.cc)
set(MIREVO_ROAD_LIBS mirevo_main_lib mirevo_gui_harness mirevo_shell_run)

mirevo_add_test(road_server_test gui TIMEOUT 150
  SOURCES ${MIREVO_TEST_DIR}/road_gui/server_road_test.cc ${MIREVO_ROAD_SUPPORT}
  LIBS ${MIREVO_ROAD_LIBS})
mirevo_add_test(road_credential_test gui TIMEOUT 150
  SOURCES ${MIREVO_TEST_DIR}/road_gui/credential_test.cc ${MIREVO_ROAD_SUPPORT}
  LIBS ${MIREVO_ROAD_LIBS} PkgConfig::SECRET)
mirevo_add_test(road_server_lifetime_test gui TIMEOUT 120
  SOURCES ${MIREVO_TEST_DIR}/road_gui/server_lifetime_test.cc ${MIREVO_ROAD_SUPPORT}
  LIBS ${MIREVO_ROAD_LIBS})
mirevo_add_test(road_folder_picker_test gui TIMEOUT 120
  SOURCES ${MIREVO_TEST_DIR}/road_gui/folder_picker_test.cc ${MIREVO_ROAD_SUPPORT}
  LIBS ${MIREVO_ROAD_LIBS})
mirevo_add_test(road_bridge_test gui TIMEOUT 150
  SOURCES ${MIREVO_TEST_DIR}/road_gui/bridge_road_test.cc ${MIREVO_ROAD_SUPPORT}
  LIBS ${MIREVO_ROAD_LIBS})

foreach(road_test road_server_test road_credential_test road_server_lifetime_test
        road_folder_picker_test road_bridge_test)
  # They run the staged shell's installation and the demo payload.
  add_dependencies(${road_test} mirevo_stage)
endforeach()
