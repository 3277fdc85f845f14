# Helpers shared by every folder's CMakeLists.txt.

# ov_add_library(NAME SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# One library per folder. Headers are included by their path from the repository root
# ("platform/plist/Value.h"), so the root is the include directory of every target.
function(ov_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
    set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# ov_add_test(NAME SOURCES ... [DEPS ...] [LABELS ...])
# A GoogleTest executable whose cases ctest lists one by one. Discovery runs before the tests,
# not at build time, so a sanitizer build never runs code while it links.
function(ov_add_test name)
  if(NOT ORVANTA_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  set(props TIMEOUT 300)
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${props}
    ENVIRONMENT "ORVANTA_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  # The discovery script splits a list-valued ENVIRONMENT, so the folders also reach the test
  # programs as compile definitions.
  target_compile_definitions(${name} PRIVATE
    ORVANTA_TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}" ORVANTA_TEST_BINARY_DIR="${PROJECT_BINARY_DIR}")
endfunction()

include(OrvantaKeys)
include(OrvantaExecutable)
