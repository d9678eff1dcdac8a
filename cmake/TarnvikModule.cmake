# tk_module(NAME DEPS <targets...>)
#
# Builds the folder's static library from every .cc file in it and in its
# sub-folders (such as internal/ and the facility folders), leaving out
# *_test.cc, testdata/ and a program's main.cc, and one test program
# NAME_test from the *_test.cc files of the same folders,
# registered with CTest. A sub-folder that holds a CMakeLists.txt of its own
# is a library of its own (its own tk_module call) and is left out of its
# parent's sources and tests. Sources are globbed so that adding a file
# needs no edit here.
#
# The test program is built from batches of TK_TEST_UNITY_BATCH_SIZE of its
# test files (a unity build, unless TK_UNITY_BUILD is off): the files share
# most of their headers (GoogleTest, the library's own, the standard
# library) and most of the templates they instantiate, which a batch then
# parses and compiles once. A test unit spends some two fifths of its time
# there (the tests' own code is compiled at -Og), so batches of sixteen take
# about a fifth less CPU time than batches of eight. TESTS_APART names the test
# files (relative to the folder) that are compiled on their own instead,
# because they define file-local helpers, constants or aliases under the
# same names as a neighbour of their batch.

# The libraries are unity builds too, in batches of TK_UNITY_BATCH_SIZE of
# their sources: most of a library unit's time goes to parsing the headers
# it shares with its neighbours (the standard library, the document and
# platform headers) and to compiling the same inline functions and template
# instances again. SOURCES_APART names the sources (relative to the folder)
# that are compiled on their own, because they define file-local functions,
# constants, aliases or macros under the same names as a neighbour. CMake
# compiles a source with options or definitions of its own apart by itself.
# TK_UNITY_BUILD=OFF compiles every file on its own (quicker to rebuild
# after an edit of one file; a unity build recompiles the file's batch).
option(TK_UNITY_BUILD "Compile the libraries and test programs in batches of files" ON)
set(TK_UNITY_BATCH_SIZE 8 CACHE STRING "Library sources compiled in one unity batch")
set(TK_TEST_UNITY_BATCH_SIZE 16 CACHE STRING "Test files compiled in one unity batch")

# The libraries share one precompiled header of the standard headers their
# sources include most: they are nearly all of what a library unit parses
# (a unit of winemu reads some 330 headers, seven of them its own), and
# reading them precompiled takes a batch a quarter less time. Only standard
# headers: a header of the tree read ahead of a file's own includes would
# hide an include the file is missing, and the libraries of the lower
# layers may not see those of the upper ones. Like the tests' header, it is
# built once by a target of its own with the libraries' flags and reused by
# every library; each source still includes what it uses. gcc 12 reports a
# few of its false -Warray-bounds findings inside <string> from a unit that
# reads the header precompiled, which it keeps quiet for the same code read
# from the header itself; TK_LIBRARY_PCH=OFF builds without it.
option(TK_LIBRARY_PCH "Compile the libraries with a precompiled header of standard headers" ON)
if(TK_LIBRARY_PCH)
  set(tk_library_pch_source ${CMAKE_BINARY_DIR}/tk_library_pch.cc)
  file(CONFIGURE OUTPUT ${tk_library_pch_source}
       CONTENT "// Generated: the unit that builds the libraries' precompiled header.\n")
  add_library(tk_library_pch OBJECT ${tk_library_pch_source})
  target_precompile_headers(tk_library_pch PRIVATE
    <algorithm> <array> <atomic> <chrono> <condition_variable> <cstddef> <cstdint> <cstdio>
    <cstdlib> <cstring> <deque> <functional> <map> <memory> <mutex> <optional> <set>
    <string> <string_view> <thread> <unordered_map> <utility> <vector>)
  target_compile_options(tk_library_pch PRIVATE $<$<CXX_COMPILER_ID:GNU>:-fpch-preprocess>)
endif()

# The test programs share one precompiled header of GoogleTest and the
# standard headers most tests include: parsing gtest.h alone costs a test
# unit more time than most of the tests in it. The header is built once by a
# small program of its own (compiled the way the test programs are: same
# flags, same definitions, position-independent executable code) and every
# test program reuses it. Each test file still includes what it uses, so a
# file compiles the same without the header.
if(TK_BUILD_TESTS)
  set(tk_test_pch_source ${CMAKE_BINARY_DIR}/tk_test_pch_main.cc)
  file(CONFIGURE OUTPUT ${tk_test_pch_source} CONTENT "int main() { return 0; }\n")
  add_executable(tk_test_pch EXCLUDE_FROM_ALL ${tk_test_pch_source})
  target_link_libraries(tk_test_pch PRIVATE GTest::gtest Threads::Threads)
  target_compile_definitions(tk_test_pch PRIVATE TK_SOURCE_ROOT="${PROJECT_SOURCE_DIR}")
  target_precompile_headers(tk_test_pch PRIVATE
    <gtest/gtest.h> <algorithm> <atomic> <chrono> <condition_variable> <filesystem>
    <fstream> <functional> <map> <memory> <mutex> <optional> <string> <thread> <vector>)
  # ccache can cache the units that include the header only when gcc names
  # it in its preprocessed output.
  set(tk_test_options $<$<CXX_COMPILER_ID:GNU>:-fpch-preprocess>)
  # The tests' own code (tables of cases, assertion macros) is compiled for
  # checking and debugging, not for speed: -Og in the optimised build halves
  # its compile time, while the libraries under test keep the build's -O2.
  list(APPEND tk_test_options $<$<CONFIG:RelWithDebInfo>:-Og>)
  target_compile_options(tk_test_pch PRIVATE ${tk_test_options})
endif()

# Files (relative to the calling folder) that a unity build compiles on
# their own.
function(tk_keep_apart name list)
  foreach(apart IN LISTS ARGN)
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${apart})
      message(FATAL_ERROR "tk_module(${name}): ${list} names ${apart}, which is not there")
    endif()
    set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/${apart}
                                PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
endfunction()

# HOST_WIDE_TESTS: a gtest filter of the module's tests that start an agent
# watching the whole host in prevent mode (it ends /dev/shm programs and
# quarantines marked files of any process) or that such an agent would
# disturb (their own /dev/shm programs and marked files). They hold one
# CTest lock, so none of them runs beside another. Their agent's documents
# are every other test's processes and files too: on a machine busy with
# the rest of the suite (under the sanitizers above all) its alerts come
# minutes late, so they are given 900 s before CTest ends them.
function(tk_module name)
  cmake_parse_arguments(ARG "" "HOST_WIDE_TESTS" "DEPS;TEST_DEPS;TESTS_APART;SOURCES_APART"
                        ${ARGN})
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  # Sub-folders with their own CMakeLists.txt are separate libraries.
  file(GLOB_RECURSE sub_lists CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  foreach(list_file IN LISTS sub_lists)
    get_filename_component(sub_dir ${list_file} DIRECTORY)
    set(kept)
    foreach(src IN LISTS all_sources)
      string(FIND "${src}" "${sub_dir}/" at)
      if(NOT at EQUAL 0)
        list(APPEND kept ${src})
      endif()
    endforeach()
    set(all_sources ${kept})
  endforeach()
  set(lib_sources)
  set(test_sources)
  foreach(src IN LISTS all_sources)
    if(src MATCHES "_test\\.cc$")
      list(APPEND test_sources ${src})
    elseif(NOT src MATCHES "/testdata/" AND NOT src MATCHES "/main\\.cc$")
      list(APPEND lib_sources ${src})
    endif()
  endforeach()
  if(NOT lib_sources)
    # A folder whose code has not landed yet still gives a (empty) library.
    set(empty ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cc)
    file(WRITE ${empty} "")
    list(APPEND lib_sources ${empty})
  endif()
  add_library(${name} ${TK_LIBRARY_KIND} ${lib_sources})
  set_target_properties(${name} PROPERTIES UNITY_BUILD ${TK_UNITY_BUILD}
                                           UNITY_BUILD_BATCH_SIZE ${TK_UNITY_BATCH_SIZE})
  tk_keep_apart(${name} SOURCES_APART ${ARG_SOURCES_APART})
  if(TK_LIBRARY_PCH)
    target_precompile_headers(${name} REUSE_FROM tk_library_pch)
    target_compile_options(${name} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-fpch-preprocess>)
  endif()
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
  if(TK_BUILD_TESTS AND test_sources)
    add_executable(${name}_test ${test_sources})
    target_link_libraries(${name}_test PRIVATE ${name} ${ARG_TEST_DEPS}
                          GTest::gtest GTest::gtest_main GTest::gmock)
    # Fixtures are found from the source root, never from __FILE__: a
    # compiler cache with a base directory makes __FILE__ relative.
    target_compile_definitions(${name}_test PRIVATE
                               TK_SOURCE_ROOT="${PROJECT_SOURCE_DIR}")
    if(NOT TK_TSAN)
      target_precompile_headers(${name}_test REUSE_FROM tk_test_pch)
    endif()
    target_compile_options(${name}_test PRIVATE ${tk_test_options})
    set_target_properties(${name}_test PROPERTIES UNITY_BUILD ${TK_UNITY_BUILD}
                                                  UNITY_BUILD_BATCH_SIZE ${TK_TEST_UNITY_BATCH_SIZE})
    tk_keep_apart(${name} TESTS_APART ${ARG_TESTS_APART})
    # The test programs of the build, each with its host-wide filter, for
    # the ThreadSanitizer gate (scripts/run_tsan.sh), which runs them all.
    file(RELATIVE_PATH program ${CMAKE_BINARY_DIR} ${CMAKE_CURRENT_BINARY_DIR}/${name}_test)
    set_property(GLOBAL APPEND PROPERTY TK_TEST_PROGRAMS "${program}\t${ARG_HOST_WIDE_TESTS}")
    if(ARG_HOST_WIDE_TESTS)
      gtest_discover_tests(${name}_test
                           TEST_FILTER "-${ARG_HOST_WIDE_TESTS}"
                           DISCOVERY_TIMEOUT 60
                           PROPERTIES TIMEOUT 300)
      gtest_discover_tests(${name}_test
                           TEST_FILTER "${ARG_HOST_WIDE_TESTS}"
                           DISCOVERY_TIMEOUT 60
                           PROPERTIES TIMEOUT 900 RESOURCE_LOCK host_wide_agent)
    else()
      gtest_discover_tests(${name}_test
                           DISCOVERY_TIMEOUT 60
                           PROPERTIES TIMEOUT 300)
    endif()
  endif()
endfunction()
