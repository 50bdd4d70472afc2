# The pane commands against real windows and child webviews: the program's own dispatch and
# access policy, pages from a loopback node server (panes_gui/fixture_server.mjs).
set(panes_gui_dir ${CMAKE_CURRENT_LIST_DIR}/panes_gui)
add_library(mirevo_panes_gui_fixture STATIC ${panes_gui_dir}/pane_fixture.cc)
target_link_libraries(mirevo_panes_gui_fixture
  PUBLIC mirevo_gui_harness mirevo_main_lib mirevo_app_context mirevo_pane_relay
         mirevo_native_layout GTest::gtest)
target_compile_definitions(mirevo_panes_gui_fixture PRIVATE
  MIREVO_BINARY_DIR="${PROJECT_BINARY_DIR}" MIREVO_TEST_DIR="${MIREVO_TEST_DIR}")

mirevo_add_test(panes_gui_test gui
  SOURCES ${panes_gui_dir}/apply_test.cc ${panes_gui_dir}/create_test.cc
          ${panes_gui_dir}/control_test.cc ${panes_gui_dir}/relay_test.cc
          ${panes_gui_dir}/layout_commands_test.cc ${panes_gui_dir}/hostile_bodies_test.cc
  LIBS mirevo_panes_gui_fixture)
# The same pane tests at a scale factor of 2: they compare logical geometry, which must not move.
gtest_discover_tests(panes_gui_test TEST_PREFIX "scale2." DISCOVERY_TIMEOUT 60
  PROPERTIES LABELS gui TIMEOUT 300 ENVIRONMENT "GDK_SCALE=2")
# The layout's numbers under a comma-decimal locale: the debug state the host page reads, the
# metrics it reports, the diagnostic lines.
mirevo_comma_locale_run(panes_gui_test gui FILTER "PaneLayoutCommands.*:PaneLayoutApply.*")

# A page flooding another that takes nothing, with the frozen page's web process measured: apart
# from the pane tests above, as it runs long and has no geometry to check at another scale.
mirevo_add_test(panes_frozen_page_test gui TIMEOUT 1500
  SOURCES ${panes_gui_dir}/frozen_page_test.cc
  LIBS mirevo_panes_gui_fixture)
