# tw_library(NAME <target> SOURCES <.cc...> [DEPS <targets...>] [TEST_DEPS <targets...>] [CONCURRENCY])
#
# Declares one package's library and, from every *_test.cc in the package folder, one test binary
# "<target>_test" registered with ctest. CONCURRENCY labels that binary "concurrency": the
# ThreadSanitizer build (TW_TEST_SET=concurrency) builds and runs only those.
# A package with headers only passes no SOURCES and gets an INTERFACE library.
add_custom_target(tw_tests)

function(tw_library)
  cmake_parse_arguments(TW "CONCURRENCY" "NAME" "SOURCES;DEPS;TEST_DEPS" ${ARGN})
  if(TW_SOURCES)
    add_library(${TW_NAME} STATIC ${TW_SOURCES})
    target_link_libraries(${TW_NAME} PUBLIC ${TW_DEPS})
  else()
    add_library(${TW_NAME} INTERFACE)
    target_link_libraries(${TW_NAME} INTERFACE ${TW_DEPS})
  endif()

  if(NOT TW_TESTS)
    return()
  endif()
  if(TW_TEST_SET STREQUAL "concurrency" AND NOT TW_CONCURRENCY)
    return()
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  if(NOT tests)
    return()
  endif()
  add_executable(${TW_NAME}_test ${tests})
  target_link_libraries(${TW_NAME}_test PRIVATE ${TW_NAME} ${TW_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${TW_NAME} COMMAND ${TW_NAME}_test --gtest_brief=1)
  set_tests_properties(${TW_NAME} PROPERTIES WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} TIMEOUT 600)
  if(TW_CONCURRENCY)
    set_tests_properties(${TW_NAME} PROPERTIES LABELS concurrency)
  endif()
  add_dependencies(tw_tests ${TW_NAME}_test)
endfunction()

# tw_benchmark(NAME <target> SOURCES <.cc...> DEPS <targets...>): one Google Benchmark binary in bench/.
function(tw_benchmark)
  cmake_parse_arguments(TW "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${TW_NAME} ${TW_SOURCES})
  target_link_libraries(${TW_NAME} PRIVATE ${TW_DEPS} benchmark::benchmark benchmark::benchmark_main)
endfunction()
