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

# The kinds of test, as CTest labels: `ctest -L unit` (or `LABEL=unit
# scripts/test`) runs one kind.
#   unit         one unit in-process, fast
#   e2e          the built binaries run as a user or a script runs them
#   conformance  the readers against the public suites under tests/data
#   stress       long or heavy runs
#   browser      skiffd's page in a real headless browser (node, chromium)
set(SKIFF_TEST_LABELS unit e2e conformance stress browser)

# skiff_test(NAME SOURCES... DEPS ... [LABELS KIND]): a GoogleTest binary
# registered with CTest, every test of it labelled KIND (default unit).
function(skiff_test name)
  if(NOT SKIFF_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  # One kind per binary: gtest_discover_tests flattens a list among its
  # PROPERTIES, so a second label would be read as a property name and lost.
  # A misspelt kind would leave the tests out of every subset.
  list(LENGTH T_LABELS count)
  if(NOT count EQUAL 1 OR NOT T_LABELS IN_LIST SKIFF_TEST_LABELS)
    message(FATAL_ERROR
      "skiff_test(${name}): LABELS takes one of ${SKIFF_TEST_LABELS}, got '${T_LABELS}'")
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    SKIFF_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    SKIFF_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS ${T_LABELS})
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
