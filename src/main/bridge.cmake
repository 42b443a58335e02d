# Now playing and player commands, the navigation and link policy, and the page bridge
# script. Included from this directory's CMakeLists.txt.
set(ORVO_BRIDGE_DIR ${CMAKE_CURRENT_LIST_DIR})

add_library(orvo_now_playing STATIC ${ORVO_BRIDGE_DIR}/now_playing.cc)
target_link_libraries(orvo_now_playing PUBLIC orvo_base)

orvo_add_gtest(now_playing_test
  SOURCES ${ORVO_BRIDGE_DIR}/tests/now_playing_test.cc
  LIBS orvo_now_playing)

# The policy reads host names with GLib and launches the default URL handler through GIO,
# which are there even when the application itself is not built.
if(NOT TARGET PkgConfig::GIO)
  pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
endif()
add_library(orvo_policy STATIC ${ORVO_BRIDGE_DIR}/policy.cc)
target_link_libraries(orvo_policy PUBLIC orvo_base PRIVATE PkgConfig::GIO)

orvo_add_gtest(policy_test
  SOURCES ${ORVO_BRIDGE_DIR}/tests/policy_test.cc
  LIBS orvo_policy)
