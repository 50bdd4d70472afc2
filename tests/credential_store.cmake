# The credential store against a real Secret Service: each binary runs inside its own session bus
# with a throw-away gnome-keyring (tests/session/with-keyring.sh).
add_executable(credential_store_test credential_store/credential_store_test.cc)
target_link_libraries(credential_store_test PRIVATE
  mirevo_credential_store PkgConfig::SECRET PkgConfig::GIO PkgConfig::GLIB GTest::gtest
  GTest::gtest_main)
target_include_directories(credential_store_test PRIVATE ${MIREVO_TEST_DIR})
add_test(NAME credential_store_test
  COMMAND ${MIREVO_TEST_DIR}/session/with-keyring.sh $<TARGET_FILE:credential_store_test>
    --gtest_filter=-CredentialStoreLocked*)
# Locks the keyring for good, so it gets a session of its own; no display, so that no unlock
# prompter can open and wait.
add_test(NAME credential_store_locked_test
  COMMAND ${CMAKE_COMMAND} -E env --unset=DISPLAY --unset=WAYLAND_DISPLAY MIREVO_TEST_LOCK_KEYRING=1
    ${MIREVO_TEST_DIR}/session/with-keyring.sh $<TARGET_FILE:credential_store_test>
    --gtest_filter=CredentialStoreLocked.*)
# The start-up read against a locked keyring with a display (Xvfb), where an unlock prompt would
# open and wait.
add_test(NAME credential_store_locked_display_test
  COMMAND ${CMAKE_COMMAND} -E env MIREVO_TEST_LOCK_KEYRING=1
    ${MIREVO_TEST_DIR}/session/with-keyring.sh $<TARGET_FILE:credential_store_test>
    --gtest_filter=CredentialStoreLockedDisplay.*)
set_tests_properties(credential_store_test credential_store_locked_test
  credential_store_locked_display_test PROPERTIES LABELS gui TIMEOUT 300)

# No bus reachable: the probe runs every operation with its output captured.
add_executable(credential_store_no_service_probe credential_store/no_service_probe.cc)
target_link_libraries(credential_store_no_service_probe PRIVATE mirevo_credential_store)
mirevo_add_test(credential_store_no_service_test gui
  SOURCES credential_store/no_service_test.cc)
target_compile_definitions(credential_store_no_service_test PRIVATE
  MIREVO_CREDENTIAL_PROBE="$<TARGET_FILE:credential_store_no_service_probe>")
add_dependencies(credential_store_no_service_test credential_store_no_service_probe)
