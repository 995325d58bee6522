# The tools (vxcfg.exe, readersim.exe) run on every PC that Windows NT 4.0
# runs on, the 486 included.  So they link nothing prebuilt that holds later
# instructions: no C++ library, no mingw printf, no libgcc, none of the
# toolchain's start-up (crt2.o).  They are compiled for the i486 (as is all
# the target build's code: cmake/target.cmake), link
# msvcrt.dll and the system DLLs only, start at an entry point of their own
# (common/tool_start.cpp), and read msvcrt.dll's own stdio.h first
# (common/msvcrt_stdio.h).  A call that would need anything else fails to
# link.
set(VX_TOOL_COMMON ${CMAKE_CURRENT_LIST_DIR})
# What a tool may weigh at most.
set(VX_TOOL_SIZE_LIMIT 65536)

# vx_add_tool(NAME SOURCES ... LIBS ...): an executable of the tools' kind.
function(vx_add_tool name)
  cmake_parse_arguments(arg "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${arg_SOURCES} ${VX_TOOL_COMMON}/tool_start.cpp ${VX_TOOL_COMMON}/console.cpp ${VX_TOOL_COMMON}/console_text.cpp
    ${VX_TOOL_COMMON}/command_line.cpp ${PROJECT_SOURCE_DIR}/src/common/text.cpp)
  vx_use_win32_threads(${name})
  target_compile_definitions(${name} PRIVATE _WIN32_WINNT=0x0400 WINVER=0x0400 WIN32_LEAN_AND_MEAN
    VX_TOOL_VERSION="${PROJECT_VERSION}")
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${VX_WARNINGS} -include ${VX_TOOL_COMMON}/msvcrt_stdio.h
    -Os -ffunction-sections -fdata-sections
    -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-asynchronous-unwind-tables -fno-unwind-tables
    # A frame of a page or more would need the stack probe of libgcc.
    -Werror=frame-larger-than=4000)
  target_link_options(${name} PRIVATE -nostdlib -Wl,--entry,_ToolStart -Wl,--gc-sections
    # Imported data only through its import pointer: no pseudo-relocation,
    # which only the toolchain's start-up would apply.
    -Wl,--disable-runtime-pseudo-reloc
    -Wl,--major-os-version,4 -Wl,--minor-os-version,0
    -Wl,--major-subsystem-version,4 -Wl,--minor-subsystem-version,0)
  # CMake's own default libraries for the platform (-lkernel32 -luser32 ...)
  # are import libraries too; msvcrt comes last, after everything that calls it.
  target_link_libraries(${name} PRIVATE ${arg_LIBS} kernel32 msvcrt)
  # Shipped stripped, as the DLL is; its symbols stay in NAME.exe.debug beside
  # it in the build, where the instruction check finds each function's start.
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND i686-w64-mingw32-objcopy --only-keep-debug $<TARGET_FILE_NAME:${name}> $<TARGET_FILE_NAME:${name}>.debug
    COMMAND i686-w64-mingw32-objcopy --strip-all --add-gnu-debuglink=$<TARGET_FILE_NAME:${name}>.debug
            $<TARGET_FILE_NAME:${name}>
    WORKING_DIRECTORY $<TARGET_FILE_DIR:${name}>
    BYPRODUCTS ${PROJECT_BINARY_DIR}/bin/${name}.exe.debug
    VERBATIM)
endfunction()
