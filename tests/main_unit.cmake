# The shell's pure pieces: navigation rules, the command table and argument decoding, switches, the
# credential pull against real loopback servers, the early unpack, the signal receiver, the
# folder pick's answers and the UI origin's binding.
mirevo_add_test(main_unit_test unit
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/main_unit/navigation_rules_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/main_unit/dispatch_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/main_unit/pane_switches_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/main_unit/credential_exchange_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/main_unit/pick_outcome_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/main_unit/split_white_space_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/main_unit/signal_receiver_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/main_unit/early_unpack_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/main_unit/ui_origin_test.cc
  LIBS mirevo_main_lib mirevo_dialog mirevo_url mirevo_base mirevo_test_loopback)
# The credential pull also runs against real Node.js servers.
find_program(MIREVO_NODE_EXECUTABLE node REQUIRED)
get_filename_component(MIREVO_NODE_EXECUTABLE_ABS "${MIREVO_NODE_EXECUTABLE}" ABSOLUTE)
target_compile_definitions(main_unit_test PRIVATE MIREVO_NODE_BIN="${MIREVO_NODE_EXECUTABLE_ABS}")
target_include_directories(main_unit_test PRIVATE ${MIREVO_TEST_DIR})
