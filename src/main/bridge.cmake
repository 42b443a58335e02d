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
target_link_libraries(orvo_policy PUBLIC orvo_base PRIVATE orvo_framework_core PkgConfig::GIO)

orvo_add_gtest(policy_test
  SOURCES ${ORVO_BRIDGE_DIR}/tests/policy_test.cc
  LIBS orvo_policy)

# The bridge script ships inside the program; editing bridge.js regenerates its header.
add_library(orvo_bridge_script STATIC ${ORVO_BRIDGE_DIR}/bridge_script.cc)
target_link_libraries(orvo_bridge_script PUBLIC orvo_base)
orvo_embed_text(orvo_bridge_script ${ORVO_BRIDGE_DIR}/bridge.js
  main_bridge_script_text.h kBridgeScriptText orvo_desktop
  APPEND ${PROJECT_SOURCE_DIR}/src/framework/page_channel.js)
target_include_directories(orvo_bridge_script PRIVATE ${PROJECT_BINARY_DIR}/generated)

if(ORVO_BUILD_APP)
  # The navigation policy in a real WebKitGTK window on the application's port: needs a
  # display and a private network namespace, and runs alone.
  add_executable(policy_webkit_test ${ORVO_BRIDGE_DIR}/tests/policy_webkit_test.cc)
  target_link_libraries(policy_webkit_test PRIVATE orvo_policy orvo_framework orvo_base
    GTest::gtest GTest::gtest_main)
  add_test(NAME policy_webkit_test COMMAND policy_webkit_test)
  set_tests_properties(policy_webkit_test PROPERTIES LABELS e2e RUN_SERIAL TRUE TIMEOUT 300)

  # The bridge and page commands in real WebKitGTK pages; starts its own Xvfb without DISPLAY.
  orvo_add_gtest(bridge_webkit_test
    SOURCES ${ORVO_BRIDGE_DIR}/tests/bridge_test.cc ${ORVO_BRIDGE_DIR}/tests/bridge_webview.cc
            ${ORVO_BRIDGE_DIR}/tests/bridge_player_commands_test.cc
    LIBS orvo_bridge_script orvo_now_playing PkgConfig::GTK PkgConfig::WEBKIT
    LABELS e2e)
  target_compile_definitions(bridge_webkit_test PRIVATE
    ORVO_BRIDGE_TEST_PAGES="${ORVO_BRIDGE_DIR}/tests/pages")
endif()
