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
function(tk_module name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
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
  add_library(${name} STATIC ${lib_sources})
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
    gtest_discover_tests(${name}_test
                         DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT 300)
  endif()
endfunction()
