# Helpers shared by every folder's CMakeLists.

# Unity builds of the libraries (CI and `make test` turn them on): TAVRI_UNITY_BATCH sources of one
# library compile as one translation unit, so the headers they share are parsed and their templates
# instantiated once per batch instead of once per file. Batches stay small enough that a two-core
# machine always has two to compile. Helpers with internal linkage therefore need names that are
# unique within their library.
option(TAVRI_UNITY "Compile the libraries as unity batches" OFF)
set(TAVRI_UNITY_BATCH 8 CACHE STRING "Sources per unity batch")

# tavri_add_library(NAME DIR): a static library from every .cpp directly in DIR (tests excluded).
# The Test build makes them shared instead: each test executable would otherwise carry its own
# sanitized copy of the engine, and the test tree would need several gigabytes of disk.
function(tavri_add_library name dir)
  file(GLOB _srcs CONFIGURE_DEPENDS ${dir}/*.cpp ${ARGN})
  list(FILTER _srcs EXCLUDE REGEX "/main\\.cpp$")
  string(TOUPPER "${CMAKE_BUILD_TYPE}" _type)
  if(_type STREQUAL "TEST")
    add_library(${name} SHARED ${_srcs})
  else()
    add_library(${name} STATIC ${_srcs})
  endif()
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  if(TAVRI_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TAVRI_UNITY_BATCH})
  endif()
endfunction()

# tavri_add_layered_library(NAME ROOT LAYER...): library NAME made of one object library per layer
# folder ROOT/LAYER (named NAME_LAYER, '/' as '_'), each taking the sources of its subfolders too
# (tests and main.cpp excluded). What the layers compile and link against goes on NAME_deps, which
# NAME and every layer carry; the rest of the tree links NAME alone. Static, or shared in the Test
# build, as tavri_add_library.
function(tavri_add_layered_library name root)
  string(TOUPPER "${CMAKE_BUILD_TYPE}" _type)
  add_library(${name}_deps INTERFACE)
  target_include_directories(${name}_deps INTERFACE ${PROJECT_SOURCE_DIR})
  # The unity test build compiles the whole library as one set of batches: per folder, every small
  # folder would make a batch of its own that parses the shared headers again. The folders' own
  # object libraries stay defined (and the Release build compiles them), out of that build's default.
  set(_whole OFF)
  if(TAVRI_UNITY AND _type STREQUAL "TEST")
    set(_whole ON)
  endif()
  set(_objs)
  set(_all_srcs)
  foreach(_layer ${ARGN})
    file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${root}/${_layer}/*.cpp)
    list(FILTER _srcs EXCLUDE REGEX "/tests/")
    list(FILTER _srcs EXCLUDE REGEX "/main\\.cpp$")
    list(APPEND _all_srcs ${_srcs})
    string(REPLACE "/" "_" _id ${_layer})
    set(_obj ${name}_${_id})
    add_library(${_obj} OBJECT ${_srcs})
    target_link_libraries(${_obj} PUBLIC ${name}_deps)
    if(_type STREQUAL "TEST")
      set_target_properties(${_obj} PROPERTIES POSITION_INDEPENDENT_CODE ON)
    endif()
    if(_whole)
      set_target_properties(${_obj} PROPERTIES EXCLUDE_FROM_ALL ON)
    else()
      if(TAVRI_UNITY)
        set_target_properties(${_obj} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TAVRI_UNITY_BATCH})
      endif()
      list(APPEND _objs $<TARGET_OBJECTS:${_obj}>)
    endif()
  endforeach()
  if(_whole)
    add_library(${name}_whole OBJECT ${_all_srcs})
    target_link_libraries(${name}_whole PUBLIC ${name}_deps)
    set_target_properties(${name}_whole PROPERTIES POSITION_INDEPENDENT_CODE ON
      UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TAVRI_UNITY_BATCH})
    list(APPEND _objs $<TARGET_OBJECTS:${name}_whole>)
  endif()
  if(_type STREQUAL "TEST")
    add_library(${name} SHARED ${_objs})
  else()
    add_library(${name} STATIC ${_objs})
  endif()
  target_link_libraries(${name} PUBLIC ${name}_deps)
endfunction()

# tavri_add_tests(LIB DIR LABEL [SUPPORT SUPPORT_DIR]): one GoogleTest executable per DIR/*_test.cpp,
# each a CTest test. The test helpers come from SUPPORT_DIR (default DIR/support); folders that share
# one SUPPORT_DIR and LABEL share one compiled copy of it.
#
# Test sources compile without optimisation: they are thin drivers of the (optimised, sanitized)
# libraries, and -O0 halves their compile time, which is most of the test tree's build. They carry
# line tables only (-g1): sanitizer reports and stack traces still name every function and line,
# and full debug information was a quarter of their compile time.
#
# Every test of one library shares one precompiled header (GoogleTest and the standard headers the
# tests use): parsing those was most of what is left of a test's compile time.
function(tavri_add_tests lib dir label)
  if(NOT TAVRI_BUILD_TESTS)
    return()
  endif()
  string(TOUPPER "${CMAKE_BUILD_TYPE}" _type)
  set(_test_opts)
  if(_type STREQUAL "TEST")
    set(_test_opts -O0 -g1)
  endif()
  _tavri_test_pch(${lib} "${_test_opts}")
  cmake_parse_arguments(_arg "" "SUPPORT" "" ${ARGN})
  set(_support_dir ${dir}/support)
  if(_arg_SUPPORT)
    set(_support_dir ${_arg_SUPPORT})
  endif()
  file(GLOB _tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  file(GLOB _support CONFIGURE_DEPENDS ${_support_dir}/*.cpp)
  # The shared test helpers are compiled once, not once per test executable.
  set(_support_lib)
  if(_support)
    set(_support_lib ${label}_test_support)
    if(NOT TARGET ${_support_lib})
      add_library(${_support_lib} OBJECT ${_support})
      target_link_libraries(${_support_lib} PRIVATE ${lib} GTest::gtest)
      target_compile_options(${_support_lib} PRIVATE ${_test_opts})
      get_filename_component(_support_parent ${_support_dir} DIRECTORY)
      target_include_directories(${_support_lib} PRIVATE ${_support_parent})
    endif()
  endif()
  foreach(_t ${_tests})
    get_filename_component(_n ${_t} NAME_WE)
    set(_target ${label}_${_n})
    add_executable(${_target} ${_t})
    target_compile_options(${_target} PRIVATE ${_test_opts})
    target_precompile_headers(${_target} REUSE_FROM ${lib}_test_pch)
    if(_support_lib)
      target_sources(${_target} PRIVATE $<TARGET_OBJECTS:${_support_lib}>)
    endif()
    target_link_libraries(${_target} PRIVATE ${lib} GTest::gtest GTest::gtest_main Threads::Threads)
    target_include_directories(${_target} PRIVATE ${dir})
    add_test(NAME ${label}.${_n} COMMAND ${_target})
    set_tests_properties(${label}.${_n} PROPERTIES LABELS ${label} TIMEOUT 600
      ENVIRONMENT "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
    tavri_test_cost(${label}.${_n})
  endforeach()
endfunction()

# tavri_test_cost(NAME [DEFAULT]): gives test NAME the COST recorded for it in
# cmake/test_costs.cmake, else DEFAULT when given. A parallel ctest run starts tests in descending
# COST, so the long ones start first and the run does not end with one of them running alone.
# (ctest also remembers the timings of earlier runs in Testing/Temporary/CTestCostData.txt, but a
# fresh checkout, as in CI, has none.)
function(tavri_test_cost name)
  if(DEFINED TAVRI_TEST_COST_${name})
    set_tests_properties(${name} PROPERTIES COST ${TAVRI_TEST_COST_${name}})
  elseif(ARGC GREATER 1)
    set_tests_properties(${name} PROPERTIES COST ${ARGV1})
  endif()
endfunction()

# _tavri_test_pch(LIB OPTS): the precompiled header the tests of LIB share, built once by an
# otherwise empty object library. A precompiled header is only used with the flags and macros it
# was built with, so the holder takes exactly what a test executable gets: LIB's and GoogleTest's
# usage requirements, OPTS, and -fPIE instead of the -fPIC of libraries.
function(_tavri_test_pch lib opts)
  set(_pch ${lib}_test_pch)
  if(TARGET ${_pch})
    return()
  endif()
  set(_empty ${PROJECT_BINARY_DIR}/tavri_test_pch.cpp)
  if(NOT EXISTS ${_empty})
    file(WRITE ${_empty} "// The translation unit that builds the tests' precompiled headers.\n")
  endif()
  add_library(${_pch} OBJECT ${_empty})
  set_target_properties(${_pch} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(${_pch} PRIVATE ${opts} -fPIE)
  target_link_libraries(${_pch} PRIVATE ${lib} GTest::gtest GTest::gtest_main Threads::Threads)
  target_precompile_headers(${_pch} PRIVATE
    <gtest/gtest.h>
    <algorithm> <atomic> <chrono> <cmath> <cstdint> <cstdlib> <cstring> <expected> <filesystem>
    <fstream> <functional> <map> <memory> <mutex> <optional> <random> <set> <sstream> <string>
    <string_view> <thread> <unordered_map> <variant> <vector>)
endfunction()
