mirevo_add_test(base_text_test unit
  SOURCES ${MIREVO_TEST_DIR}/base/text_test.cc
  LIBS mirevo_base)
mirevo_add_test(base_json_test unit
  SOURCES ${MIREVO_TEST_DIR}/base/js_string_literal_test.cc
  LIBS mirevo_base)
