# Fuzz target for what a page can post to a window's message handler. The reader and the
# nesting check are compiled into it so the fuzzer's coverage reaches them.
add_executable(fuzz_page_message ${CMAKE_CURRENT_LIST_DIR}/page_message_fuzz.cc
               ${PROJECT_SOURCE_DIR}/src/framework/envelope.cc
               ${PROJECT_SOURCE_DIR}/src/framework/json_depth.cc)
target_link_libraries(fuzz_page_message PRIVATE orvo_base)
target_compile_options(fuzz_page_message PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_options(fuzz_page_message PRIVATE -fsanitize=fuzzer,address,undefined)
