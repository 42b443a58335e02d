# Fuzz targets for what a Cast receiver or a multicast DNS packet can send us.
foreach(target cast_frames cast_mdns)
  add_executable(fuzz_${target} ${CMAKE_CURRENT_LIST_DIR}/${target}.cc)
  target_link_libraries(fuzz_${target} PRIVATE orvo_cast)
  target_compile_options(fuzz_${target} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(fuzz_${target} PRIVATE -fsanitize=fuzzer,address,undefined)
endforeach()
