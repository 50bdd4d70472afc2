mirevo_add_test(url_conformance_test unit
  SOURCES url/url_conformance_test.cc url/url_test_data.cc
  LIBS mirevo_url nlohmann_json::nlohmann_json)
mirevo_add_test(url_test unit
  SOURCES url/url_test.cc
  LIBS mirevo_url)
mirevo_add_test(url_robustness_test unit
  SOURCES url/url_robustness_test.cc url/url_test_data.cc
  LIBS mirevo_url nlohmann_json::nlohmann_json)
