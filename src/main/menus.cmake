# The application menu's table, refresh and routing. No toolkit in here: the unit tests run
# without a display.
add_library(orvo_menus STATIC
  ${CMAKE_CURRENT_LIST_DIR}/app_menu.cc)
target_link_libraries(orvo_menus PUBLIC orvo_framework_core orvo_now_playing orvo_popup)

orvo_add_gtest(menus_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/app_menu_test.cc
  LIBS orvo_menus)
