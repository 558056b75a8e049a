# Start-up cost of the executables: every shared library costs the dynamic
# loader a search, a mapping and its relocations at each start, which for a
# command like `skiffctl version` is most of its run time. So the libraries
# Debian ships as archives are linked statically (libprotobuf is swapped in by
# proto/, libfyaml by the root CMakeLists.txt), and libcurl, which Debian
# ships only for dynamic linking, is opened on first use (skiff_curl).
include_guard(GLOBAL)

# skiff_static_runtime(TARGET): also links the C++ runtime statically and
# drops shared libraries the executable does not use. Only for an executable
# whose shared libraries are all C ones: one linked with a C++ shared library
# would hold two C++ runtimes. Sanitizer and fuzzer builds keep the shared
# runtime, which their own runtimes expect to interpose on.
function(skiff_static_runtime target)
  if(NOT SKIFF_SANITIZE STREQUAL "" OR SKIFF_FUZZ)
    return()
  endif()
  target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc -Wl,--as-needed)
endfunction()
