# zarno_module(NAME DEPS dep... TEST_DEPS dep...)
# One directory = one static library `zarno_<NAME>`. Every *.cpp beside the
# CMakeLists.txt that is not a *_test.cpp goes into the library. Every
# *_test.cpp goes into the one unit-test program (see zarno_unit_tests), whose
# tests are registered with CTest as `<NAME>.<Suite>.<Test>`.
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
  if(_lib_srcs)
    add_library(zarno_${NAME} STATIC ${_lib_srcs})
    set(_vis PUBLIC)
  else()
    add_library(zarno_${NAME} INTERFACE)  # header-only (or not written yet)
    set(_vis INTERFACE)
  endif()
  set_property(GLOBAL APPEND PROPERTY ZARNO_ALL_LIBS zarno_${NAME})
  target_include_directories(zarno_${NAME} ${_vis} ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(zarno_${NAME} ${_vis} ${ARG_DEPS})
  if(ZARNO_TESTS AND _test_srcs)
    # The module's test suites, read from its test files, select its tests
    # from the shared program ("Suite.*", and "*/Suite.*" for instantiated
    # parameterised suites).
    set(_filter "")
    foreach(f IN LISTS _test_srcs)
      file(STRINGS ${f} _lines REGEX "^(TEST|TEST_F|TEST_P)\\([A-Za-z0-9_]+,")
      foreach(l IN LISTS _lines)
        string(REGEX REPLACE "^[A-Z_]+\\(([A-Za-z0-9_]+),.*" "\\1" _suite "${l}")
        list(APPEND _filter "${_suite}.*" "*/${_suite}.*")
      endforeach()
    endforeach()
    list(REMOVE_DUPLICATES _filter)
    list(JOIN _filter ":" _filter)
    set_property(GLOBAL APPEND PROPERTY ZARNO_UNIT_TEST_MODULES ${NAME})
    set_property(GLOBAL APPEND PROPERTY ZARNO_UNIT_TEST_SOURCES ${_test_srcs})
    set_property(GLOBAL APPEND PROPERTY ZARNO_UNIT_TEST_LIBS zarno_${NAME} ${ARG_TEST_DEPS})
    set_property(GLOBAL PROPERTY ZARNO_UNIT_TEST_FILTER_${NAME} "${_filter}")
  endif()
endfunction()

# zarno_unit_tests(): called in the top directory after every module, gives
# the modules' tests to the one program `unit_test` (defined there). One
# program compiles in a fraction of the time of one per module: its unity
# sources share GoogleTest's and the libraries' headers and their template
# code, and it is linked once.
function(zarno_unit_tests)
  get_property(_modules GLOBAL PROPERTY ZARNO_UNIT_TEST_MODULES)
  if(NOT TARGET unit_test OR NOT _modules)
    return()
  endif()
  get_property(_srcs GLOBAL PROPERTY ZARNO_UNIT_TEST_SOURCES)
  get_property(_libs GLOBAL PROPERTY ZARNO_UNIT_TEST_LIBS)
  list(REMOVE_DUPLICATES _libs)
  target_sources(unit_test PRIVATE ${_srcs})
  target_compile_options(unit_test PRIVATE ${ZARNO_TEST_CXX_FLAGS})
  set_target_properties(unit_test PROPERTIES UNITY_BUILD_BATCH_SIZE ${ZARNO_TEST_UNITY_BATCH})
  target_link_libraries(unit_test PRIVATE ${_libs} zarno_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  # The companion's daemon tests run both programs; the tools, workflow,
  # daemon and media tests run the stand-in for zarno-tools. They are needed
  # by the time the tests run, not to compile them: as link inputs, the test
  # sources compile while the libraries do.
  set_property(TARGET unit_test APPEND PROPERTY LINK_DEPENDS
               $<TARGET_FILE:zarno-oru> $<TARGET_FILE:zarno-tools> $<TARGET_FILE:fake_zarno_tools>)
  set(_env "ZARNO_SOURCE_DIR=${PROJECT_SOURCE_DIR};ZARNO_BINARY_DIR=${PROJECT_BINARY_DIR}")
  set(_claimed "")
  foreach(m IN LISTS _modules)
    get_property(_filter GLOBAL PROPERTY ZARNO_UNIT_TEST_FILTER_${m})
    list(APPEND _claimed "${_filter}")
    gtest_discover_tests(unit_test DISCOVERY_TIMEOUT 60 TEST_PREFIX "${m}." TEST_FILTER "${_filter}"
                         PROPERTIES ENVIRONMENT "${_env}")
  endforeach()
  # A test whose suite no module's files name (a macro written differently)
  # still runs, as `unit.<Suite>.<Test>`.
  list(JOIN _claimed ":" _claimed)
  gtest_discover_tests(unit_test DISCOVERY_TIMEOUT 60 TEST_PREFIX "unit." TEST_FILTER "-${_claimed}"
                       PROPERTIES ENVIRONMENT "${_env}")
endfunction()
