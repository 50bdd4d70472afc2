mirevo_add_test(url_conformance_test unit
  SOURCES url/url_conformance_test.cc url/url_test_data.cc
  LIBS mirevo_url nlohmann_json::nlohmann_json PkgConfig::GLIB)
mirevo_add_test(url_test unit
  SOURCES url/url_test.cc
  LIBS mirevo_url)
mirevo_add_test(punycode_test unit
  SOURCES url/punycode_test.cc
  LIBS mirevo_url)
mirevo_add_test(url_normalization_test unit
  SOURCES url/normalization_test.cc url/url_test_data.cc
  LIBS mirevo_url nlohmann_json::nlohmann_json PkgConfig::GLIB)
target_include_directories(url_normalization_test PRIVATE ${MIREVO_TEST_DIR})
mirevo_add_test(url_robustness_test unit
  SOURCES url/url_robustness_test.cc url/url_test_data.cc
  LIBS mirevo_url nlohmann_json::nlohmann_json PkgConfig::GLIB)

# Missing conformance data: a skip that names the place, but a failure under CI.
add_test(NAME url_conformance_data_missing_skips
  COMMAND ${CMAKE_COMMAND} -E env CI=false MIREVO_CONFORMANCE_DIR=/nonexistent/conformance
          $<TARGET_FILE:url_conformance_test>)
set_tests_properties(url_conformance_data_missing_skips PROPERTIES LABELS unit
  PASS_REGULAR_EXPRESSION "no conformance data at /nonexistent/conformance/IdnaTestV2.json.*SKIPPED \\] 3 tests"
  FAIL_REGULAR_EXPRESSION "FAILED")
add_test(NAME url_conformance_data_missing_fails_under_ci
  COMMAND ${CMAKE_COMMAND} -E env CI=true MIREVO_CONFORMANCE_DIR=/nonexistent/conformance
          $<TARGET_FILE:url_conformance_test>)
set_tests_properties(url_conformance_data_missing_fails_under_ci PROPERTIES LABELS unit
  PASS_REGULAR_EXPRESSION "3 FAILED TESTS")
