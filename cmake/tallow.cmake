# tallow_library(name SRCS a.cc b.cc DEPS dep...)
#   A static library target named tm_<name>, with the project root on its include path.
function(tallow_library name)
  cmake_parse_arguments(ARG "" "" "SRCS;DEPS" ${ARGN})
  if(ARG_SRCS)
    add_library(tm_${name} STATIC ${ARG_SRCS})
    target_include_directories(tm_${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
    target_link_libraries(tm_${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(tm_${name} INTERFACE)
    target_include_directories(tm_${name} INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
    target_link_libraries(tm_${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# tallow_test(name SRCS a_test.cc DEPS dep... [LABELS l...])
#   A GoogleTest executable whose cases CTest discovers when it runs them. A test that needs
#   the source or build directory links tm_test_paths (tests/support/paths.h): absolute paths
#   kept out of the compile lines let the compiler cache serve a clone in another folder.
function(tallow_test name)
  if(NOT TALLOWMARCH_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SRCS;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SRCS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  set(props TIMEOUT 300)
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${props})
endfunction()
