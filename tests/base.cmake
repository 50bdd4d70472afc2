mirevo_add_test(base_text_test unit
  SOURCES ${MIREVO_TEST_DIR}/base/text_test.cc
  LIBS mirevo_base)
mirevo_add_test(base_process_test unit
  SOURCES ${MIREVO_TEST_DIR}/base/process_test.cc
  LIBS mirevo_base)
