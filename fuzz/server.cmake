# libFuzzer targets of the local server. The pure request and header rules are compiled into
# each target so that they carry the fuzzer's coverage instrumentation.
set(ORVO_SERVER_FUZZ_SOURCES
    ${PROJECT_SOURCE_DIR}/src/server/assets.cc
    ${PROJECT_SOURCE_DIR}/src/server/forwarding.cc
    ${PROJECT_SOURCE_DIR}/src/server/routing.cc)
foreach(name server_path_fuzz server_cookie_fuzz)
  add_executable(${name} ${CMAKE_CURRENT_LIST_DIR}/${name}.cc ${ORVO_SERVER_FUZZ_SOURCES})
  target_link_libraries(${name} PRIVATE orvo_base)
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
endforeach()
