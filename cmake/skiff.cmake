# Common settings for every unit of the project.

add_compile_options(-Wall -Wextra)

if(SKIFF_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(SKIFF_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT SKIFF_SANITIZE STREQUAL "")
  message(FATAL_ERROR "SKIFF_SANITIZE must be empty, address or thread")
endif()

if(SKIFF_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# skiff_unit(NAME SOURCES... DEPS ...): one small library per unit; its folder
# is the include root, so units include each other by their path from backend/.
function(skiff_unit name)
  cmake_parse_arguments(U "" "" "SOURCES;DEPS" ${ARGN})
  if(U_SOURCES)
    add_library(${name} STATIC ${U_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/backend)
    target_link_libraries(${name} PUBLIC ${U_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/backend)
    target_link_libraries(${name} INTERFACE ${U_DEPS})
  endif()
endfunction()

# skiff_test(NAME SOURCES... DEPS ...): a GoogleTest binary registered with CTest.
function(skiff_test name)
  if(NOT SKIFF_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    SKIFF_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    SKIFF_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# skiff_fuzzer(NAME SOURCES... DEPS ...): a libFuzzer target, only with SKIFF_FUZZ.
function(skiff_fuzzer name)
  if(NOT SKIFF_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()
