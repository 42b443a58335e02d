# Platform services without the toolkit: per-user directories, the autostart entry, and
# global shortcuts over X11 (libX11 is opened at run time, so nothing links it).
add_library(orvo_framework_services STATIC
  ${CMAKE_CURRENT_LIST_DIR}/paths.cc
  ${CMAKE_CURRENT_LIST_DIR}/autostart.cc
  ${CMAKE_CURRENT_LIST_DIR}/hotkeys.cc)
target_link_libraries(orvo_framework_services PUBLIC orvo_base PRIVATE ${CMAKE_DL_LIBS})
