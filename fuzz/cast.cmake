# Fuzz targets for what a Cast receiver or a multicast DNS packet can send us, and for the
# browse cache those packets fill. The sources under test are compiled into each target so
# the fuzzer's coverage reaches them.
set(ORVO_CAST_FUZZ_FLAGS -fsanitize=fuzzer,address,undefined)
add_executable(fuzz_cast_frames ${CMAKE_CURRENT_LIST_DIR}/cast_frames.cc
               ${PROJECT_SOURCE_DIR}/src/cast/framing.cc)
add_executable(fuzz_cast_mdns ${CMAKE_CURRENT_LIST_DIR}/cast_mdns.cc
               ${PROJECT_SOURCE_DIR}/src/cast/mdns_packet.cc
               ${PROJECT_SOURCE_DIR}/src/cast/mdns_cache.cc)
foreach(target fuzz_cast_frames fuzz_cast_mdns)
  target_link_libraries(${target} PRIVATE orvo_base orvo_framework_core)
  target_compile_options(${target} PRIVATE ${ORVO_CAST_FUZZ_FLAGS})
  target_link_options(${target} PRIVATE ${ORVO_CAST_FUZZ_FLAGS})
endforeach()
