# Helpers shared by every folder's CMakeLists.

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
endfunction()

# tavri_add_tests(LIB DIR LABEL [SUPPORT SUPPORT_DIR]): one GoogleTest executable per DIR/*_test.cpp,
# each a CTest test. The test helpers come from SUPPORT_DIR (default DIR/support); folders that share
# one SUPPORT_DIR and LABEL share one compiled copy of it.
#
# Test sources compile without optimisation: they are thin drivers of the (optimised, sanitized)
# libraries, and -O0 halves their compile time, which is most of the test tree's build.
function(tavri_add_tests lib dir label)
  if(NOT TAVRI_BUILD_TESTS)
    return()
  endif()
  string(TOUPPER "${CMAKE_BUILD_TYPE}" _type)
  set(_test_opts)
  if(_type STREQUAL "TEST")
    set(_test_opts -O0)
  endif()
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
    if(_support_lib)
      target_sources(${_target} PRIVATE $<TARGET_OBJECTS:${_support_lib}>)
    endif()
    target_link_libraries(${_target} PRIVATE ${lib} GTest::gtest GTest::gtest_main Threads::Threads)
    target_include_directories(${_target} PRIVATE ${dir})
    add_test(NAME ${label}.${_n} COMMAND ${_target})
    set_tests_properties(${label}.${_n} PROPERTIES LABELS ${label} TIMEOUT 600
      ENVIRONMENT "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
  endforeach()
endfunction()
