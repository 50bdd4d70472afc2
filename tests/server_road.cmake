# The server road: child processes, shell token, unpacker protocol, port choice, readiness probe,
# server spawn and stop, and the start-up error texts. The tests run real node fixtures.
find_program(MIREVO_NODE_EXECUTABLE node REQUIRED)
get_filename_component(MIREVO_NODE_EXECUTABLE_ABS "${MIREVO_NODE_EXECUTABLE}" ABSOLUTE)

add_library(server_road_test_support STATIC ${CMAKE_CURRENT_SOURCE_DIR}/server_road/test_support.cc)
target_link_libraries(server_road_test_support PUBLIC mirevo_base mirevo_test_loopback)
target_include_directories(server_road_test_support
  PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/server_road ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(server_road_test_support PUBLIC
  MIREVO_TEST_DIR="${CMAKE_CURRENT_SOURCE_DIR}" MIREVO_NODE_BIN="${MIREVO_NODE_EXECUTABLE_ABS}")

set(server_road_dir ${CMAKE_CURRENT_SOURCE_DIR}/server_road)
mirevo_add_test(server_road_process_test unit TIMEOUT 60
  SOURCES ${server_road_dir}/process_test.cc LIBS server_road_test_support mirevo_base)
mirevo_add_test(server_road_shell_token_test unit TIMEOUT 60
  SOURCES ${server_road_dir}/shell_token_test.cc LIBS server_road_test_support mirevo_shell_token)
mirevo_add_test(server_road_runtime_payload_test unit TIMEOUT 60
  SOURCES ${server_road_dir}/runtime_payload_test.cc
  LIBS server_road_test_support mirevo_runtime_payload)
mirevo_add_test(server_road_ready_probe_test unit TIMEOUT 60
  SOURCES ${server_road_dir}/ready_probe_test.cc LIBS server_road_test_support mirevo_ready_probe)
mirevo_add_test(server_road_server_config_test unit TIMEOUT 60
  SOURCES ${server_road_dir}/server_config_test.cc
  LIBS server_road_test_support mirevo_server_supervisor)
mirevo_add_test(server_road_supervisor_test unit TIMEOUT 60
  SOURCES ${server_road_dir}/supervisor_test.cc
  LIBS server_road_test_support mirevo_server_supervisor)
# The main module's failure texts, compiled in without the rest of its library.
mirevo_add_test(server_road_failure_texts_test unit TIMEOUT 60
  SOURCES ${server_road_dir}/failure_texts_test.cc ${PROJECT_SOURCE_DIR}/src/main/failure_texts.cc
  LIBS mirevo_server_supervisor)
