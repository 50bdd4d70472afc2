# Pure pane logic: layout geometry, planning, diagnostics, and the relay (no window needed).
set(panes_pure_dir ${CMAKE_CURRENT_LIST_DIR}/panes_pure)
mirevo_add_test(native_layout_pure_test unit
  SOURCES ${panes_pure_dir}/geometry_test.cc ${panes_pure_dir}/plan_test.cc
          ${panes_pure_dir}/layout_report_test.cc
  LIBS mirevo_native_layout)
mirevo_add_test(pane_relay_pure_test unit
  SOURCES ${panes_pure_dir}/envelope_test.cc ${panes_pure_dir}/relay_test.cc
          ${panes_pure_dir}/relay_log_test.cc
  LIBS mirevo_pane_relay mirevo_gui_harness)
