# tw_library(NAME <target> SOURCES <.cc...> [DEPS <targets...>] [TEST_DEPS <targets...>] [CONCURRENCY]
#            [SHARED] [SERIAL_TESTS] [NO_UNITY] [PCH <headers...>] [TEST_PCH <headers...>])
#
# Declares one package's library and, from every *_test.cc in the package folder, one test binary
# "<target>_test". Each of its test cases is a ctest test of its own, "<target>.<Suite>.<Case>", so
# that ctest runs the cases of one binary side by side; ctest lists the cases when it starts.
# CONCURRENCY labels the cases "concurrency": the ThreadSanitizer build (TW_TEST_SET=concurrency)
# builds and runs only those. SERIAL_TESTS keeps the binary's cases from running at the same time
# as each other (for tests that share something of the machine, such as a fixed port or
# directory); other tests still run beside them. NO_UNITY compiles the binary's test files one by
# one (see TW_UNITY_TESTS).
# A package with headers only passes no SOURCES and gets an INTERFACE library. SHARED makes a
# shared library instead of a static one (for libraries that stand in for a platform's own).
# PCH (paths from the source root) gives the library a precompiled header of its own: the shared
# one's headers and these, for a library most of whose sources parse the same heavy headers (a
# source that includes none of them pays a second or two for loading the larger header). TEST_PCH
# does the same for the test binary, over the tests' shared header.
add_custom_target(tw_tests)

# One precompiled header for the libraries' own sources, compiled once and reused by every static
# library: the standard headers, fmt and base's headers that most sources include. Its flags are
# what every library is given here (fmt's definitions, -pthread); libraries built as position
# independent code or with hidden symbols compile without it (see tw_library_pch). Not for the
# fuzzing build, whose compiler takes a header only with exactly its own flags.
if(NOT TW_FUZZ)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/tw_lib_pch.cc CONTENT "// Carries the libraries' precompiled header.\n")
  add_library(tw_lib_pch OBJECT ${CMAKE_BINARY_DIR}/tw_lib_pch.cc)
  target_link_libraries(tw_lib_pch PRIVATE fmt::fmt nlohmann_json::nlohmann_json)
  target_compile_options(tw_lib_pch PRIVATE -pthread)
  set(tw_lib_pch_headers
    <algorithm> <array> <atomic> <chrono> <cstdint> <cstring> <functional> <map> <memory> <mutex>
    <optional> <string> <string_view> <thread> <utility> <vector> <fmt/format.h>
    ${CMAKE_SOURCE_DIR}/base/error.h ${CMAKE_SOURCE_DIR}/base/context.h ${CMAKE_SOURCE_DIR}/base/duration.h
    ${CMAKE_SOURCE_DIR}/base/time.h ${CMAKE_SOURCE_DIR}/base/fields.h ${CMAKE_SOURCE_DIR}/base/gofmt.h
    ${CMAKE_SOURCE_DIR}/base/json.h ${CMAKE_SOURCE_DIR}/base/slog.h ${CMAKE_SOURCE_DIR}/base/sync.h)
  target_precompile_headers(tw_lib_pch PRIVATE ${tw_lib_pch_headers})
endif()

# Deferred to the end of the package's CMakeLists.txt, whose lines after tw_library may still make
# the library position independent or hide its symbols, flags the header was not compiled with.
function(tw_library_pch name)
  get_target_property(type ${name} TYPE)
  get_target_property(pic ${name} POSITION_INDEPENDENT_CODE)
  get_target_property(visibility ${name} CXX_VISIBILITY_PRESET)
  if(type STREQUAL "STATIC_LIBRARY" AND NOT pic AND NOT visibility)
    if(ARGN)
      list(TRANSFORM ARGN PREPEND ${CMAKE_SOURCE_DIR}/)
      target_precompile_headers(${name} PRIVATE ${tw_lib_pch_headers} ${ARGN})
    else()
      target_precompile_headers(${name} REUSE_FROM tw_lib_pch)
    endif()
  endif()
endfunction()

if(TW_TESTS)
  include(GoogleTest)
  # Tests are compiled for speed of building: unoptimised, since the code under test is in the
  # optimised libraries and a test's own code waits far more than it computes (a test binary's
  # objects compile in about 0.6 of the time -O1 takes, and its run takes about as long), and -g1
  # keeps the line tables a failure's backtrace needs. Debug builds keep their own flags, but for
  # the sanitizer builds' tests, which compile at -O0 too: in 0.4 of the time under
  # AddressSanitizer, and 0.8 under ThreadSanitizer.
  #
  # The AddressSanitizer build's tests also leave out UndefinedBehaviorSanitizer's null and
  # alignment checks, which at -O0 sit at every pointer use and cost a third of a test object's
  # compile: AddressSanitizer itself stops at a null dereference, and the libraries, where the
  # wire formats are read, keep both checks.
  set(tw_test_flags $<$<NOT:$<CONFIG:Debug>>:-O0> $<$<NOT:$<CONFIG:Debug>>:-g1>)
  if(TW_SANITIZE STREQUAL "address")
    list(APPEND tw_test_flags -O0 -fno-sanitize=null,alignment)
  elseif(TW_SANITIZE STREQUAL "thread")
    list(APPEND tw_test_flags -O0)
  endif()
  # One precompiled header for every test binary, compiled once and reused by all of them: what
  # nearly every test includes. Its target links what every test binary links, so that its
  # flags are theirs; a binary whose flags differ in what the header depends on still builds,
  # without it, and -Winvalid-pch warns.
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/tw_test_pch.cc CONTENT "// Carries the tests' precompiled header.\n")
  add_library(tw_test_pch OBJECT ${CMAKE_BINARY_DIR}/tw_test_pch.cc)
  target_link_libraries(tw_test_pch PRIVATE base GTest::gtest GTest::gmock)
  # Some libraries' flags bring -pthread, which defines _REENTRANT: every test binary gets it, so
  # that the header's macros are theirs.
  target_compile_options(tw_test_pch PRIVATE -pthread ${tw_test_flags})
  set(tw_test_pch_headers
    <gtest/gtest.h> <gmock/gmock.h> <fmt/format.h>
    ${CMAKE_SOURCE_DIR}/base/error.h ${CMAKE_SOURCE_DIR}/base/context.h ${CMAKE_SOURCE_DIR}/base/channel.h
    ${CMAKE_SOURCE_DIR}/base/duration.h ${CMAKE_SOURCE_DIR}/base/time.h ${CMAKE_SOURCE_DIR}/base/fields.h
    ${CMAKE_SOURCE_DIR}/base/gofmt.h ${CMAKE_SOURCE_DIR}/base/json.h ${CMAKE_SOURCE_DIR}/base/slog.h
    ${CMAKE_SOURCE_DIR}/base/sync.h)
  target_precompile_headers(tw_test_pch PRIVATE ${tw_test_pch_headers})
endif()

# Test files are compiled a few at a time in one translation unit: most of a test file's compile
# is the project's headers it shares with the files beside it. Names at a test file's top level
# (anonymous namespaces included) must then differ between the files of one binary. Twelve a unit
# compile in about 0.7 of the time of two units of six (0.8 under AddressSanitizer), for a tenth
# more memory.
option(TW_UNITY_TESTS "Compile each test binary's files a few at a time" ON)
set(TW_UNITY_TESTS_BATCH 12 CACHE STRING "Test files per translation unit of a unity build")

# Library sources are batched the same way: most of a library source's compile is parsing the
# headers it shares with its neighbours. A source whose top-level names (anonymous namespaces,
# file statics, macros) clash with a neighbour's is kept out of the batches by its package's
# CMakeLists.txt (SKIP_UNITY_BUILD_INCLUSION), as are sources with flags of their own.
option(TW_UNITY_LIBS "Compile each library's sources a few at a time" ON)
set(TW_UNITY_LIBS_BATCH 8 CACHE STRING "Library sources per translation unit of a unity build")

function(tw_library)
  cmake_parse_arguments(TW "CONCURRENCY;SHARED;SERIAL_TESTS;NO_UNITY" "NAME" "SOURCES;DEPS;TEST_DEPS;PCH;TEST_PCH" ${ARGN})
  if(TW_SOURCES)
    if(TW_SHARED)
      add_library(${TW_NAME} SHARED ${TW_SOURCES})
    else()
      add_library(${TW_NAME} STATIC ${TW_SOURCES})
    endif()
    target_link_libraries(${TW_NAME} PUBLIC ${TW_DEPS})
    if(TW_UNITY_LIBS)
      set_target_properties(${TW_NAME} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TW_UNITY_LIBS_BATCH})
      # GCC takes a class that a batched source defines with an anonymous-namespace member (a
      # pimpl's helper) for one defined in a header, since the source is no longer the main file.
      target_compile_options(${TW_NAME} PRIVATE -Wno-subobject-linkage)
    endif()
    if(TARGET tw_lib_pch)
      # The precompiled header's flags, which every library then shares.
      target_link_libraries(${TW_NAME} PRIVATE fmt::fmt nlohmann_json::nlohmann_json)
      target_compile_options(${TW_NAME} PRIVATE -pthread)
      cmake_language(EVAL CODE "cmake_language(DEFER CALL tw_library_pch [[${TW_NAME}]] ${TW_PCH})")
    endif()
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
  # base: the precompiled header holds its headers, which every test binary then needs.
  target_link_libraries(${TW_NAME}_test PRIVATE ${TW_NAME} ${TW_TEST_DEPS} base GTest::gtest GTest::gmock
                        GTest::gtest_main)
  if(TW_TEST_PCH)
    list(TRANSFORM TW_TEST_PCH PREPEND ${CMAKE_SOURCE_DIR}/)
    target_precompile_headers(${TW_NAME}_test PRIVATE ${tw_test_pch_headers} ${TW_TEST_PCH})
  else()
    target_precompile_headers(${TW_NAME}_test REUSE_FROM tw_test_pch)
  endif()
  # CMake adds -Winvalid-pch; a binary built without the header is slower, not wrong.
  target_compile_options(${TW_NAME}_test PRIVATE -pthread -Wno-error=invalid-pch ${tw_test_flags})
  if(TW_UNITY_TESTS AND NOT TW_NO_UNITY)
    set_target_properties(${TW_NAME}_test PROPERTIES UNITY_BUILD ON
                          UNITY_BUILD_BATCH_SIZE ${TW_UNITY_TESTS_BATCH})
  endif()
  # The properties are handed on flattened: one value each.
  set(properties TIMEOUT 600)
  if(TW_CONCURRENCY)
    list(APPEND properties LABELS concurrency)
  endif()
  if(TW_SERIAL_TESTS)
    list(APPEND properties RESOURCE_LOCK ${TW_NAME})
  endif()
  # PRE_TEST: the cases are listed by ctest, so building never runs a test binary (which the
  # sanitizer builds would run under their sanitizer, without the options ctest runs them with).
  gtest_discover_tests(${TW_NAME}_test
    TEST_PREFIX ${TW_NAME}.
    EXTRA_ARGS --gtest_brief=1
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    PROPERTIES ${properties}
    DISCOVERY_TIMEOUT 60
    DISCOVERY_MODE PRE_TEST)
  add_dependencies(tw_tests ${TW_NAME}_test)
endfunction()

# tw_benchmark(NAME <target> SOURCES <.cc...> DEPS <targets...>): one Google Benchmark binary in bench/.
function(tw_benchmark)
  cmake_parse_arguments(TW "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${TW_NAME} ${TW_SOURCES})
  target_link_libraries(${TW_NAME} PRIVATE ${TW_DEPS} benchmark::benchmark benchmark::benchmark_main)
  # Google Benchmark counts iterations and ranges in signed integers, which every byte count mixes
  # with sizes.
  target_compile_options(${TW_NAME} PRIVATE -Wno-sign-conversion)
endfunction()

# tw_flatbuffers(<var> <schema.fbs...>): generates "<name>_generated.h" for each schema into the
# package's build folder (included as "<package path>/<name>_generated.h") and sets <var> to their
# paths, to be listed among the package's SOURCES. flatc 2.0 writes "flatbuffers::" unqualified
# (directly and through the macro FLATBUFFERS_VTABLE_UNDERLYING_TYPE), which would resolve to our
# own namespaces that end in "flatbuffers" (the folder backup/internal/value/flatbuffers); the
# generated text is rewritten to name "::flatbuffers::".
function(tw_flatbuffers out)
  set(headers)
  foreach(schema IN LISTS ARGN)
    get_filename_component(name ${schema} NAME_WE)
    set(header ${CMAKE_CURRENT_BINARY_DIR}/${name}_generated.h)
    add_custom_command(OUTPUT ${header}
      COMMAND ${FLATC} --cpp -o ${CMAKE_CURRENT_BINARY_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/${schema}
      COMMAND sed -i -E -e "s/(^|[^:A-Za-z0-9_])flatbuffers::/\\1::flatbuffers::/g"
        -e "s/FLATBUFFERS_VTABLE_UNDERLYING_TYPE/: ::flatbuffers::voffset_t/g" ${header}
      DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${schema}
      COMMENT "Generating ${name}_generated.h with flatc"
      VERBATIM)
    list(APPEND headers ${header})
  endforeach()
  set(${out} ${headers} PARENT_SCOPE)
endfunction()

# tw_grpc(<var> [ROOT <dir>] <file.proto...>): generates "<name>.pb.{h,cc}" (messages) and
# "<name>.grpc.pb.{h,cc}" (service stubs) for each protocol file with protoc and the gRPC C++
# plugin into the package's build folder and sets <var> to their paths, to be listed among the
# package's SOURCES, which then DEPS PkgConfig::GRPCPP and PkgConfig::PROTOBUF.
# Without ROOT the files are given to protoc relative to the package folder: a file's registered
# name is its bare file name and its code is included as "<package path>/<name>.pb.h".
# ROOT <dir> (relative to the package folder) is the import root: each file is named by its path
# under it ("orvelle/kv/v1/kv.proto"), which is its registered name and the name other files import
# it by; its code keeps that path under the package's build folder ("<package path>/orvelle/kv/v1/
# kv.pb.h"), so that files of the same name in different folders stay apart. The generated code
# includes its imports by that path too: the package adds its build folder to its PUBLIC include
# directories.
function(tw_grpc out)
  cmake_parse_arguments(TW "" "ROOT" "" ${ARGN})
  if(TW_ROOT)
    set(root ${CMAKE_CURRENT_SOURCE_DIR}/${TW_ROOT})
  else()
    set(root ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  set(sources)
  foreach(proto IN LISTS TW_UNPARSED_ARGUMENTS)
    list(APPEND sources ${root}/${proto})
  endforeach()
  set(generated)
  foreach(proto IN LISTS TW_UNPARSED_ARGUMENTS)
    get_filename_component(name ${proto} NAME_WE)
    get_filename_component(dir ${proto} DIRECTORY)
    if(dir)
      set(base ${CMAKE_CURRENT_BINARY_DIR}/${dir}/${name})
    else()
      set(base ${CMAKE_CURRENT_BINARY_DIR}/${name})
    endif()
    string(MAKE_C_IDENTIFIER ${proto} suffix)
    set(files ${base}.pb.cc ${base}.pb.h ${base}.grpc.pb.cc ${base}.grpc.pb.h)
    # Every file of the call is a dependency: protoc reads the imports too.
    add_custom_command(OUTPUT ${files}
      COMMAND ${PROTOC} -I ${root} --cpp_out=${CMAKE_CURRENT_BINARY_DIR}
        --grpc_out=${CMAKE_CURRENT_BINARY_DIR} --plugin=protoc-gen-grpc=${GRPC_CPP_PLUGIN}
        ${root}/${proto}
      # Two file-level arrays of every message file have the same names in each: suffixed with
      # the file's path, so that the files compile in unity batches.
      COMMAND sed -i -E
        "s/(^|[^A-Za-z0-9_.>:])(schemas|file_default_instances)([^A-Za-z0-9_(])/\\1\\2_${suffix}\\3/g"
        ${base}.pb.cc
      DEPENDS ${sources}
      COMMENT "Generating C++ messages and gRPC stubs of ${proto}"
      VERBATIM)
    list(APPEND generated ${files})
  endforeach()
  set(${out} ${generated} PARENT_SCOPE)
endfunction()

# tw_grpc_library(<target>): for the library that lists tw_grpc's sources. protoc 3.21's code
# mixes signed and unsigned sizes (repeated fields, int32 varints): the library compiles without
# that warning. The flag is the library's, not the generated sources' own, so that they still
# compile in unity batches (a source with options of its own is left out of them); a hand-written
# source of the same library takes the warning back with its own COMPILE_OPTIONS.
function(tw_grpc_library target)
  target_compile_options(${target} PRIVATE -Wno-sign-conversion)
endfunction()

# tw_grpc_test_link(<test target>): for a test binary that runs gRPC and includes
# toolshed/testutil/library_sanitizers.h. Under ThreadSanitizer it links with lld and the version
# script beside that header, which keeps the binary's std::string code from gRPC (mold applies no
# narrower "local:" pattern in an executable). Other builds link as every binary does.
function(tw_grpc_test_link target)
  if(NOT TW_SANITIZE STREQUAL "thread" OR NOT TARGET ${target})
    return()
  endif()
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld tw_has_lld)
  if(NOT tw_has_lld)
    message(FATAL_ERROR "The ThreadSanitizer build links ${target} with lld: install the lld package")
  endif()
  set(script ${CMAKE_SOURCE_DIR}/toolshed/testutil/library_sanitizers.ver)
  target_link_options(${target} PRIVATE -fuse-ld=lld -Wl,--version-script=${script})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${script})
endfunction()
