# libFuzzer targets of the JSON codec (built with SKIFF_FUZZ=ON and clang).
foreach(target plain envelope stream_event)
  skiff_fuzzer(jsoncodec_${target}_fuzzer
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/${target}_fuzzer.cc
    DEPS skiff_jsoncodec skiff_utf8 skiff_proto)
endforeach()
