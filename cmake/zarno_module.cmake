# zarno_module(NAME DEPS dep...)
# One directory = one static library `zarno_<NAME>`. Every *.cpp beside the
# CMakeLists.txt that is not a *_test.cpp goes into the library; every
# *_test.cpp goes into one GoogleTest binary `<NAME>_test` registered with CTest.
function(zarno_module NAME)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB _all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(_lib_srcs "")
  set(_test_srcs "")
  foreach(f IN LISTS _all)
    if(f MATCHES "_test\\.cpp$")
      list(APPEND _test_srcs ${f})
    else()
      list(APPEND _lib_srcs ${f})
    endif()
  endforeach()
  add_library(zarno_${NAME} STATIC ${_lib_srcs})
  set_property(GLOBAL APPEND PROPERTY ZARNO_ALL_LIBS zarno_${NAME})
  target_include_directories(zarno_${NAME} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(zarno_${NAME} PUBLIC ${ARG_DEPS})
  if(ZARNO_TESTS AND _test_srcs)
    add_executable(${NAME}_test ${_test_srcs})
    target_link_libraries(${NAME}_test PRIVATE zarno_${NAME} ${ARG_TEST_DEPS}
                          zarno_test_support GTest::gtest GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${NAME}_test DISCOVERY_TIMEOUT 60
                         PROPERTIES ENVIRONMENT "ZARNO_SOURCE_DIR=${PROJECT_SOURCE_DIR};ZARNO_BINARY_DIR=${PROJECT_BINARY_DIR}")
  endif()
endfunction()
