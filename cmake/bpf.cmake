# tk_bpf_skeleton(TARGET <library> NAME <name> SOURCE <file.bpf.c> [HEADERS <files...>])
#
# Compiles an eBPF program of our own with clang for the BPF target (-O2 -g,
# so that the object carries the type information libbpf relocates its
# field accesses with at load time) and generates its skeleton header
# <name>.skel.h with `bpftool gen skeleton`; the library gets the header's
# folder on its include path, links libbpf and is compiled with
# TK_HAVE_BPF=1. Where clang, bpftool or libbpf is missing the library is
# compiled with TK_HAVE_BPF=0 instead and says so at configure time: its
# eBPF feeds then report themselves unavailable and the host runs on the
# feeds it had before. The programs include only headers of our own and the
# kernel's UAPI headers, never the build machine's vmlinux.h.

find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(TK_LIBBPF QUIET IMPORTED_TARGET libbpf)
endif()
find_program(TK_BPF_CLANG NAMES clang clang-14)
find_program(TK_BPFTOOL NAMES bpftool PATHS /usr/sbin /sbin)

function(tk_bpf_skeleton)
  cmake_parse_arguments(ARG "" "TARGET;NAME;SOURCE" "HEADERS" ${ARGN})
  if(NOT TK_LIBBPF_FOUND OR NOT TK_BPF_CLANG OR NOT TK_BPFTOOL)
    message(STATUS "eBPF feeds: not built (needs clang, bpftool and libbpf-dev)")
    target_compile_definitions(${ARG_TARGET} PUBLIC TK_HAVE_BPF=0)
    return()
  endif()
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "aarch64|arm64")
    set(arch arm64)
  else()
    set(arch x86)
  endif()
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/bpf_skeletons)
  set(object ${out_dir}/${ARG_NAME}.bpf.o)
  set(skeleton ${out_dir}/${ARG_NAME}.skel.h)
  get_filename_component(source_dir ${ARG_SOURCE} DIRECTORY)
  # The multiarch folder holds the kernel UAPI's asm/ headers.
  execute_process(COMMAND ${CMAKE_C_COMPILER} -print-multiarch
                  OUTPUT_VARIABLE multiarch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT multiarch)
    execute_process(COMMAND gcc -print-multiarch
                    OUTPUT_VARIABLE multiarch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  set(includes -I${source_dir})
  if(multiarch)
    list(APPEND includes -I/usr/include/${multiarch})
  endif()
  add_custom_command(
    OUTPUT ${skeleton}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
    COMMAND ${TK_BPF_CLANG} -target bpf -O2 -g -D__TARGET_ARCH_${arch} ${includes}
            -c ${ARG_SOURCE} -o ${object}
    COMMAND sh -c "\"$0\" gen skeleton \"$1\" name \"$2\" > \"$3\""
            ${TK_BPFTOOL} ${object} ${ARG_NAME} ${skeleton}
    DEPENDS ${ARG_SOURCE} ${ARG_HEADERS}
    COMMENT "eBPF program ${ARG_NAME}"
    VERBATIM)
  add_custom_target(${ARG_TARGET}_${ARG_NAME}_skeleton DEPENDS ${skeleton})
  add_dependencies(${ARG_TARGET} ${ARG_TARGET}_${ARG_NAME}_skeleton)
  target_include_directories(${ARG_TARGET} PRIVATE ${out_dir})
  target_compile_definitions(${ARG_TARGET} PUBLIC TK_HAVE_BPF=1)
  target_link_libraries(${ARG_TARGET} PUBLIC PkgConfig::TK_LIBBPF)
endfunction()
