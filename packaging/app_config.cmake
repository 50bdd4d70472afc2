# Reads the application's configuration (capabilities/app.json) into variables, before project():
#   MIREVO_PRODUCT_NAME, MIREVO_APP_VERSION, MIREVO_APP_IDENTIFIER, MIREVO_APP_DESCRIPTION,
#   MIREVO_APP_AUTHORS, MIREVO_TARGET_NAME, MIREVO_BUNDLE_ICONS (paths from the source tree).
set(MIREVO_APP_CONFIG ${CMAKE_CURRENT_LIST_DIR}/../capabilities/app.json)
cmake_path(NORMAL_PATH MIREVO_APP_CONFIG)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${MIREVO_APP_CONFIG})
file(READ ${MIREVO_APP_CONFIG} mirevo_app_json)

string(JSON MIREVO_PRODUCT_NAME GET "${mirevo_app_json}" productName)
string(JSON MIREVO_APP_VERSION GET "${mirevo_app_json}" version)
string(JSON MIREVO_APP_IDENTIFIER GET "${mirevo_app_json}" identifier)
string(JSON MIREVO_APP_DESCRIPTION GET "${mirevo_app_json}" package description)
string(JSON MIREVO_APP_AUTHORS GET "${mirevo_app_json}" package authors)
string(JSON MIREVO_TARGET_NAME GET "${mirevo_app_json}" package targetName)

set(MIREVO_BUNDLE_ICONS "")
string(JSON mirevo_icon_count LENGTH "${mirevo_app_json}" bundle icons)
foreach(mirevo_index RANGE 1 ${mirevo_icon_count})
  math(EXPR mirevo_index "${mirevo_index} - 1")
  string(JSON mirevo_icon GET "${mirevo_app_json}" bundle icons ${mirevo_index})
  list(APPEND MIREVO_BUNDLE_ICONS ${mirevo_icon})
endforeach()
unset(mirevo_app_json)
unset(mirevo_icon_count)
unset(mirevo_index)
unset(mirevo_icon)
