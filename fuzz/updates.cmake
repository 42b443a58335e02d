# Fuzz targets for what an update endpoint can send: the manifest and its versions, the
# signature text with its trusted comment, and the first bytes of a package. The rules under
# test are compiled into each target so the fuzzer's coverage reaches them.
foreach(name fuzz_updates_manifest fuzz_updates_signature)
  add_executable(${name} ${CMAKE_CURRENT_LIST_DIR}/${name}.cc
                 ${PROJECT_SOURCE_DIR}/src/updates/release.cc
                 ${PROJECT_SOURCE_DIR}/src/updates/minisign.cc)
  target_link_libraries(${name} PRIVATE orvo_base orvo_framework_core orvo_manifest
                        PkgConfig::SODIUM)
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
endforeach()
