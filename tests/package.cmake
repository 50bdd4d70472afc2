# The shell as packagers ship it: `cmake --install` into a DESTDIR, an AppDir started through
# APPDIR, and the Debian package that CPack makes (once per test run, package_deb_build). Each
# tree's shell is started until the demo UI loads. Needs the e2e fragment (its shell-run library).
set(MIREVO_PACKAGE_TEST_DIR ${CMAKE_BINARY_DIR}/package-test)
add_test(NAME package_deb_build
  COMMAND ${CMAKE_CPACK_COMMAND} -G DEB -B ${MIREVO_PACKAGE_TEST_DIR}
          --config ${CMAKE_BINARY_DIR}/CPackConfig.cmake)
# A hang limit: about ten seconds on a quiet machine (packing, stripping and compressing node).
set_tests_properties(package_deb_build PROPERTIES
  LABELS e2e TIMEOUT 900 FIXTURES_SETUP debian_package)

add_library(mirevo_package_support STATIC ${MIREVO_TEST_DIR}/package/package_support.cc)
target_link_libraries(mirevo_package_support PUBLIC mirevo_shell_run GTest::gtest)
target_compile_definitions(mirevo_package_support PUBLIC
  MIREVO_BINARY_DIR="${PROJECT_BINARY_DIR}" MIREVO_CMAKE_COMMAND="${CMAKE_COMMAND}"
  MIREVO_NODE_REAL_PATH="${MIREVO_NODE_REAL_PATH}"
  MIREVO_PACKAGE_TEST_DIR="${MIREVO_PACKAGE_TEST_DIR}")

mirevo_add_test(package_install_test e2e TIMEOUT 400
  SOURCES ${MIREVO_TEST_DIR}/package/install_test.cc LIBS mirevo_package_support)
mirevo_add_test(package_deb_test e2e TIMEOUT 240
  SOURCES ${MIREVO_TEST_DIR}/package/deb_test.cc LIBS mirevo_package_support
  PROPERTIES FIXTURES_REQUIRED debian_package)
# They install, pack and run what the build made.
add_dependencies(package_install_test mirevo_stage)
add_dependencies(package_deb_test mirevo_stage)
