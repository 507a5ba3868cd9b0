# zephlor_add_test(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>])
# Builds one GoogleTest executable and registers its tests with CTest.
function(zephlor_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  # Test code gains nothing from full optimisation and is the bulk of the build.
  target_compile_options(${name} PRIVATE $<$<CONFIG:Release,RelWithDebInfo>:-O1>)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${T_LABELS}" TIMEOUT 300)
endfunction()

# zephlor_add_bench(<name> SOURCES <files...> LIBS <targets...>)
function(zephlor_add_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
endfunction()

# A page benchmark: a node script driving the front end against the test host, run by hand
# (labels manual and bench) with `ctest -R <name> -V`.
function(zephlor_add_page_bench name script timeout)
  find_program(ZEPHLOR_NODE node)
  if(NOT ZEPHLOR_NODE OR NOT TARGET zephlor_test_host)
    return()
  endif()
  add_test(NAME ${name}
    COMMAND ${CMAKE_COMMAND} -E env
            ZEPHLOR_TEST_HOST=$<TARGET_FILE:zephlor_test_host>
            ZEPHLOR_FRONTEND=${PROJECT_SOURCE_DIR}/frontend
            ${ZEPHLOR_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/${script})
  set_tests_properties(${name} PROPERTIES LABELS "manual;bench" TIMEOUT ${timeout})
endfunction()
