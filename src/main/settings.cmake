# Settings, start at login and the media keys. No toolkit in here: the bodies take their
# effects as callbacks, so the unit tests run without a display.
add_library(orvo_settings STATIC
  ${CMAKE_CURRENT_LIST_DIR}/settings.cc
  ${CMAKE_CURRENT_LIST_DIR}/media_keys.cc)
target_link_libraries(orvo_settings PUBLIC orvo_base orvo_framework_services)

orvo_add_gtest(settings_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/settings_test.cc
  LIBS orvo_settings)
orvo_add_gtest(settings_services_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/settings_services_test.cc
  LIBS orvo_framework_services)
orvo_add_gtest(media_keys_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/media_keys_test.cc
  LIBS orvo_settings)
# Needs Xvfb and xdotool; starts its own private X server.
orvo_add_gtest(media_keys_x11_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/media_keys_x11_test.cc
  LIBS orvo_settings
  LABELS e2e)
