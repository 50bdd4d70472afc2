# Stages the demo product beside the shell: the payload (unpacker + packed runtime) and node.
find_program(NODE_EXECUTABLE node REQUIRED)
file(REAL_PATH "${NODE_EXECUTABLE}" MIREVO_NODE_REAL_PATH)

set(MIREVO_DEMO_DIR ${CMAKE_CURRENT_SOURCE_DIR})
file(GLOB_RECURSE MIREVO_DEMO_RUNTIME_FILES CONFIGURE_DEPENDS ${MIREVO_DEMO_DIR}/runtime/*)

add_custom_command(
  OUTPUT ${MIREVO_STAGE_PAYLOAD}/runtime.bin
  COMMAND ${NODE_EXECUTABLE} ${MIREVO_DEMO_DIR}/payload/pack.mjs
          ${MIREVO_DEMO_DIR}/runtime ${MIREVO_STAGE_PAYLOAD}/runtime.bin
  DEPENDS ${MIREVO_DEMO_DIR}/payload/pack.mjs ${MIREVO_DEMO_RUNTIME_FILES}
  COMMENT "Packing the demo runtime into runtime.bin"
  VERBATIM)

add_custom_command(
  OUTPUT ${MIREVO_STAGE_PAYLOAD}/unpack.mjs
  COMMAND ${CMAKE_COMMAND} -E copy ${MIREVO_DEMO_DIR}/payload/unpack.mjs
          ${MIREVO_STAGE_PAYLOAD}/unpack.mjs
  DEPENDS ${MIREVO_DEMO_DIR}/payload/unpack.mjs
  COMMENT "Staging the runtime unpacker"
  VERBATIM)

# The link is remade on every build (cheap), so a re-configured node is always the one staged.
add_custom_target(mirevo_demo_payload ALL
  COMMAND ${CMAKE_COMMAND} -E create_symlink ${MIREVO_NODE_REAL_PATH} ${MIREVO_STAGE_BIN}/node
  DEPENDS ${MIREVO_STAGE_PAYLOAD}/runtime.bin ${MIREVO_STAGE_PAYLOAD}/unpack.mjs
  BYPRODUCTS ${MIREVO_STAGE_BIN}/node
  COMMENT "Staging the demo product"
  VERBATIM)
