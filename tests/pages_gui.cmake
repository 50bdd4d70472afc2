# The real application's pages in this process: window "main", the start page, the access
# policy through the real bridge, and the host page's navigation guard. Needs the window_shell
# and e2e fragments (their harness libraries) and the staged shell with the demo payload.
add_library(mirevo_pages_support STATIC ${MIREVO_TEST_DIR}/pages_gui/pages_support.cc)
target_include_directories(mirevo_pages_support PUBLIC ${MIREVO_TEST_DIR})
target_link_libraries(mirevo_pages_support
  PUBLIC mirevo_main_lib mirevo_gui_harness mirevo_shell_run GTest::gtest)
target_compile_definitions(mirevo_pages_support PRIVATE
  MIREVO_BINARY_DIR="${PROJECT_BINARY_DIR}" MIREVO_TEST_DIR="${MIREVO_TEST_DIR}")

set(mirevo_pages_tests pages_main_window_test pages_start_page_test pages_access_test
    pages_navigation_test)
mirevo_add_test(pages_main_window_test gui TIMEOUT 60
  SOURCES ${MIREVO_TEST_DIR}/pages_gui/main_window_test.cc
  LIBS mirevo_pages_support)
# The same window at a scale factor of 2: the logical size stays, the physical size doubles.
gtest_discover_tests(pages_main_window_test TEST_PREFIX "scale2." DISCOVERY_TIMEOUT 60
  PROPERTIES LABELS gui TIMEOUT 60 ENVIRONMENT "GDK_SCALE=2")

mirevo_add_test(pages_start_page_test gui TIMEOUT 90 TEST_FILTER "-StartPageInOneRun.*"
  SOURCES ${MIREVO_TEST_DIR}/pages_gui/start_page_test.cc
  LIBS mirevo_pages_support)
# The checks of StartPageInOneRun share one run of the application: one ctest entry runs them
# all, and the test's output reports each by name.
add_test(NAME StartPageInOneRun
  COMMAND pages_start_page_test --gtest_filter=StartPageInOneRun.*)
set_tests_properties(StartPageInOneRun PROPERTIES LABELS gui TIMEOUT 300)

mirevo_add_test(pages_access_test gui TIMEOUT 90
  SOURCES ${MIREVO_TEST_DIR}/pages_gui/access_test.cc
  LIBS mirevo_pages_support mirevo_app_context)

# GIO reads the desktop's URL handlers once per process, so this binary sets its own XDG
# directories before anything else runs.
mirevo_add_test(pages_navigation_test gui TIMEOUT 90
  SOURCES ${MIREVO_TEST_DIR}/pages_gui/navigation_test.cc
  LIBS mirevo_pages_support)

foreach(test_target ${mirevo_pages_tests})
  add_dependencies(${test_target} mirevo_stage)
endforeach()
# The same window under a comma-decimal locale: its style rule and the lines it prints hold.
mirevo_comma_locale_run(pages_main_window_test gui TIMEOUT 60)
