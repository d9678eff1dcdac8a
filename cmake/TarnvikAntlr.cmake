# tk_antlr_grammar(<library> <grammar.g4>)
#
# Generates the C++ lexer and parser of a combined grammar with the ANTLR
# tool (Debian's 4.7.2, run with java) into the library's build tree at build
# time, and compiles them into <library> against the 4.9 C++ runtime.
# Generated code is never committed. The grammar <Name>.g4 gives
# <Name>Lexer.cpp/.h and <Name>Parser.cpp/.h in ${CMAKE_CURRENT_BINARY_DIR}/gen,
# which is put on the library's include path with the runtime's headers.
find_package(Java REQUIRED COMPONENTS Runtime)
find_package(antlr4-runtime REQUIRED)
find_file(TK_ANTLR4_JAR antlr4.jar PATHS /usr/share/java NO_DEFAULT_PATH REQUIRED)
set(TK_ANTLR4_CLASSPATH
    /usr/share/java/stringtemplate4.jar:${TK_ANTLR4_JAR}:/usr/share/java/antlr4-runtime.jar:/usr/share/java/antlr3-runtime.jar:/usr/share/java/treelayout.jar)

# The runtime's umbrella header pulls in misc/InterpreterDataReader.h, which
# clang rejects (a defaulted constructor over a const member); nothing here
# reads interpreter data, so the build uses the umbrella without that one
# line, from the build tree, ahead of the runtime's own.
set(TK_ANTLR_RUNTIME_DIR ${CMAKE_BINARY_DIR}/antlr_runtime)
file(READ ${ANTLR4_INCLUDE_DIR}/antlr4-runtime.h tk_antlr_umbrella)
string(REPLACE "#include \"misc/InterpreterDataReader.h\"" "" tk_antlr_umbrella
               "${tk_antlr_umbrella}")
file(CONFIGURE OUTPUT ${TK_ANTLR_RUNTIME_DIR}/antlr4-runtime.h CONTENT "${tk_antlr_umbrella}"
     @ONLY)

function(tk_antlr_grammar library grammar)
  get_filename_component(grammar_name ${grammar} NAME_WE)
  set(gen_dir ${CMAKE_CURRENT_BINARY_DIR}/gen)
  set(gen_sources ${gen_dir}/${grammar_name}Lexer.cpp ${gen_dir}/${grammar_name}Parser.cpp)
  add_custom_command(
    OUTPUT ${gen_sources} ${gen_dir}/${grammar_name}Lexer.h ${gen_dir}/${grammar_name}Parser.h
    COMMAND ${CMAKE_COMMAND} -E make_directory ${gen_dir}
    COMMAND ${Java_JAVA_EXECUTABLE} -cp ${TK_ANTLR4_CLASSPATH} org.antlr.v4.Tool
            -Dlanguage=Cpp -no-listener -no-visitor -Werror -Xexact-output-dir
            -o ${gen_dir} ${CMAKE_CURRENT_SOURCE_DIR}/${grammar}
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${grammar}
    COMMENT "Generating the ${grammar_name} lexer and parser"
    VERBATIM)
  target_sources(${library} PRIVATE ${gen_sources})
  # The runtime's headers (and the code generated for it) warn under our
  # flags. The 4.7.2 tool writes its name tables as u8"" literals, which
  # C++20 makes char8_t: -fno-char8_t keeps them plain char for the
  # generated files only, which is also why they skip the libraries'
  # precompiled header (built with char8_t).
  set_source_files_properties(${gen_sources} PROPERTIES COMPILE_OPTIONS "-w;-fno-char8_t"
                                                        SKIP_PRECOMPILE_HEADERS ON)
  target_include_directories(${library} SYSTEM PUBLIC ${gen_dir} ${TK_ANTLR_RUNTIME_DIR}
                                                      ${ANTLR4_INCLUDE_DIR})
  target_link_libraries(${library} PUBLIC antlr4_shared)
endfunction()
