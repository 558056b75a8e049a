# The server-sent event parser of the publish log stream.
skiff_unit(skiff_sse SOURCES sse.cc DEPS skiff_result)
skiff_test(sse_test SOURCES sse_test.cc DEPS skiff_sse)
