# libFuzzer targets of the log stream (built with SKIFF_FUZZ=ON and clang).
skiff_fuzzer(deploy_sse_parser_fuzzer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sse_parser_fuzzer.cc
  DEPS skiff_sse)

skiff_fuzzer(deploy_stage_start_fuzzer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/stage_start_fuzzer.cc
  DEPS skiff_publish_log)
