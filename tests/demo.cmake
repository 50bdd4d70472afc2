# The demo product's own tests run on node's test runner.
find_program(NODE_EXECUTABLE node REQUIRED)
add_test(NAME demo_node_tests
         COMMAND ${NODE_EXECUTABLE} --test ${PROJECT_SOURCE_DIR}/demo/tests/)
set_tests_properties(demo_node_tests PROPERTIES
  LABELS unit
  TIMEOUT 300
  ENVIRONMENT "MIREVO_STAGE_DIR=${MIREVO_STAGE_DIR}")
