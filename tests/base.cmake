mirevo_add_test(base_text_test unit
  SOURCES ${MIREVO_TEST_DIR}/base/text_test.cc
  LIBS mirevo_base)
mirevo_add_test(base_json_test unit
  SOURCES ${MIREVO_TEST_DIR}/base/js_string_literal_test.cc
  LIBS mirevo_base)
mirevo_add_test(base_bench_trace_test unit
  SOURCES ${MIREVO_TEST_DIR}/base/bench_trace_test.cc
  LIBS mirevo_gui_harness)
mirevo_add_test(base_eprint_test unit
  SOURCES ${MIREVO_TEST_DIR}/base/eprint_test.cc
  LIBS mirevo_gui_harness)
mirevo_add_test(base_format_test unit
  SOURCES ${MIREVO_TEST_DIR}/base/format_test.cc
  LIBS mirevo_base)
target_include_directories(base_format_test PRIVATE ${MIREVO_TEST_DIR})
mirevo_comma_locale_run(base_format_test unit)
mirevo_add_test(base_socket_test unit
  SOURCES ${MIREVO_TEST_DIR}/base/socket_test.cc
  LIBS mirevo_base mirevo_test_loopback)
