mirevo_add_test(app_context_test unit
  SOURCES app_context/policy_test.cc app_context/admission_test.cc app_context/assets_test.cc
          app_context/start_page_test.cc app_context/context_test.cc
  LIBS mirevo_app_context PkgConfig::BROTLIDEC PkgConfig::GLIB PkgConfig::GTK)
# The asset test also runs the embedding step on a changed copy of the start page.
target_compile_definitions(app_context_test PRIVATE
  MIREVO_EMBED_ASSETS_TOOL="$<TARGET_FILE:mirevo_embed_assets>")
add_dependencies(app_context_test mirevo_embed_assets)
