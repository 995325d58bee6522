# The target build: vxCfgMgr.dll for 32-bit Windows, its import library, a
# static library of the same sources for white-box tests, and the test
# programs, which CTest runs under Wine.
include(${CMAKE_CURRENT_LIST_DIR}/exports.cmake)
enable_language(ASM)

# The package's DLL is an optimised release unless another build is asked for.
if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE MinSizeRel CACHE STRING "build type" FORCE)
endif()

set(VX_WARNINGS -Wall -Wextra -Werror=return-type)
# Every binary that the package ships runs on an i486, the least processor
# that Windows NT 4.0 runs on: all of the build's own code is compiled for it
# (tuned for it too, so that no tuning choice such as "rep bsf" is taken).
# The driver, built by a command of its own, takes the same flags.
set(VX_TARGET_ARCH_FLAGS -march=i486)
add_compile_options(${VX_TARGET_ARCH_FLAGS})
# The library raises no C++ exceptions and asks no type of its objects.
set(VX_LIBRARY_FLAGS -fno-exceptions -fno-rtti)
# The guard for caller memory is the target's own, in assembly; the DLL's
# start-up and runtime pieces (dll_entry.cpp, dll_runtime.cpp) are for the DLL
# alone.
set(VX_TARGET_SOURCES ${VX_LIBRARY_SOURCES} ${PROJECT_SOURCE_DIR}/src/common/guard.S)
set(VX_CORE_SOURCES ${VX_TARGET_SOURCES})
list(REMOVE_ITEM VX_CORE_SOURCES ${PROJECT_SOURCE_DIR}/src/frame/dll_entry.cpp
     ${PROJECT_SOURCE_DIR}/src/frame/dll_runtime.cpp)
# Windows NT 4.0 is the oldest platform served: its headers' view of the API.
set(VX_TARGET_DEFINES _WIN32_WINNT=0x0400 WINVER=0x0400 WIN32_LEAN_AND_MEAN
    WINUSERAPI=)  # the library defines two functions that winuser.h declares as imports

function(vx_use_win32_threads target)
  set_target_properties(${target} PROPERTIES
    C_COMPILER_LAUNCHER ${PROJECT_SOURCE_DIR}/cmake/win32-threads-launcher.sh
    CXX_COMPILER_LAUNCHER ${PROJECT_SOURCE_DIR}/cmake/win32-threads-launcher.sh
    C_LINKER_LAUNCHER ${PROJECT_SOURCE_DIR}/cmake/win32-threads-launcher.sh
    CXX_LINKER_LAUNCHER ${PROJECT_SOURCE_DIR}/cmake/win32-threads-launcher.sh)
endfunction()

set(VX_DEF ${PROJECT_BINARY_DIR}/vxCfgMgr.def)
vx_generate_def(${VX_DEF})

add_library(vxCfgMgr SHARED ${VX_TARGET_SOURCES} ${PROJECT_SOURCE_DIR}/src/frame/version.rc ${VX_DEF})
vx_use_win32_threads(vxCfgMgr)
# ld's own import library would lose the stdcall decorations; it is kept
# aside under another name and the one from dlltool is used.
set_target_properties(vxCfgMgr PROPERTIES PREFIX "" OUTPUT_NAME vxCfgMgr ARCHIVE_OUTPUT_NAME vxCfgMgr_ld)
target_compile_definitions(vxCfgMgr PRIVATE ${VX_TARGET_DEFINES})
# Small whatever the build type: -Os, each function and datum in a section of
# its own and the unused ones dropped at link time, with debug information
# that the build moves into a file of its own (below).
target_compile_options(vxCfgMgr PRIVATE ${VX_WARNINGS}
  $<$<COMPILE_LANGUAGE:CXX>:${VX_LIBRARY_FLAGS} -Os -g -ffunction-sections -fdata-sections
  -fno-asynchronous-unwind-tables>)
# A DLL with the start-up of its own (src/frame/dll_entry.cpp) in place of
# the toolchain's, which is built for the Pentium Pro: no start-up file and no
# prebuilt library, only the import libraries of the four system DLLs.  Not
# even libgcc: the DLL calls none of its helpers, and one that it came to need
# (64-bit division, a stack probe for a large frame) fails the link until it
# is added on purpose (libgcc's own hold no later instruction; the check of
# the DLL's code covers them).  A reference to data in another DLL would need
# a pseudo-relocation, which nothing would apply: the link fails instead.
function(vx_link_own_startup target)
  target_link_options(${target} PRIVATE
    -nostdlib -Wl,--entry,_VxDllEntry@12
    -Wl,--disable-auto-import -Wl,--disable-runtime-pseudo-reloc)
  target_link_libraries(${target} PRIVATE user32 advapi32 kernel32 msvcrt)
endfunction()
vx_link_own_startup(vxCfgMgr)
target_link_options(vxCfgMgr PRIVATE
  -Wl,--kill-at -Wl,--gc-sections
  -Wl,--major-os-version,4 -Wl,--minor-os-version,0
  -Wl,--major-subsystem-version,4 -Wl,--minor-subsystem-version,0)
# The DLL that the tests load is the DLL that is installed: stripped at build
# time, its debug information in vxCfgMgr.dll.debug beside it, found through
# the debug link so that a crash address can still be read.
add_custom_command(TARGET vxCfgMgr POST_BUILD
  COMMAND i686-w64-mingw32-objcopy --only-keep-debug vxCfgMgr.dll vxCfgMgr.dll.debug
  COMMAND i686-w64-mingw32-objcopy --strip-all --add-gnu-debuglink=vxCfgMgr.dll.debug vxCfgMgr.dll
  WORKING_DIRECTORY $<TARGET_FILE_DIR:vxCfgMgr>
  BYPRODUCTS ${PROJECT_BINARY_DIR}/bin/vxCfgMgr.dll.debug
  VERBATIM)

# The import library: stdcall-decorated symbols that resolve to the
# undecorated export names, as the SDK's declarations expect.
set(VX_IMPLIB ${PROJECT_BINARY_DIR}/lib/libvxCfgMgr.a)
add_custom_command(OUTPUT ${VX_IMPLIB}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/lib
  COMMAND i686-w64-mingw32-dlltool --kill-at --input-def ${VX_DEF} --dllname vxCfgMgr.dll
          --output-lib ${VX_IMPLIB}
  DEPENDS ${VX_DEF} VERBATIM)
add_custom_target(vxCfgMgr_implib ALL DEPENDS ${VX_IMPLIB})
add_library(vxCfgMgr_import INTERFACE)
add_dependencies(vxCfgMgr_import vxCfgMgr_implib vxCfgMgr)
target_link_libraries(vxCfgMgr_import INTERFACE ${VX_IMPLIB})

# The same sources as a static library, for white-box tests.
add_library(vxcore STATIC ${VX_CORE_SOURCES})
target_compile_definitions(vxcore PUBLIC ${VX_TARGET_DEFINES})
target_compile_options(vxcore PRIVATE ${VX_WARNINGS} $<$<COMPILE_LANGUAGE:CXX>:${VX_LIBRARY_FLAGS}>)
target_include_directories(vxcore PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(vxcore PUBLIC user32 advapi32 kernel32)

vx_add_gtest(gtest_target)

# Every test program runs under Wine in a private prefix inside the build
# folder, served by a persistent wineserver that the wine fixture starts.
set(VX_WINEPREFIX ${PROJECT_BINARY_DIR}/wineprefix)
set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/cmake/wine-run.sh ${VX_WINEPREFIX})
add_test(NAME wine.prefix.start COMMAND ${PROJECT_SOURCE_DIR}/cmake/wine-prefix.sh start ${VX_WINEPREFIX})
set_tests_properties(wine.prefix.start PROPERTIES FIXTURES_SETUP wine)
add_test(NAME wine.prefix.stop COMMAND ${PROJECT_SOURCE_DIR}/cmake/wine-prefix.sh stop ${VX_WINEPREFIX})
set_tests_properties(wine.prefix.stop PROPERTIES FIXTURES_CLEANUP wine)

# A test program built from `sources`, linked statically with the posix
# runtime, registered as one CTest test that needs the Wine prefix.
# A test program or helper under Wine: the project's warnings, src/ and
# tests/ on the include path, linked statically with LIBS.
function(vx_wine_program name)
  cmake_parse_arguments(arg "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${arg_SOURCES})
  target_compile_options(${name} PRIVATE ${VX_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${arg_LIBS})
  target_link_options(${name} PRIVATE -static)
endfunction()

function(vx_wine_test name)
  cmake_parse_arguments(arg "" "" "SOURCES;LIBS" ${ARGN})
  vx_wine_program(${name} SOURCES ${arg_SOURCES} LIBS ${arg_LIBS} gtest_target)
  add_test(NAME wine.${name} COMMAND ${name})
  set_tests_properties(wine.${name} PROPERTIES FIXTURES_REQUIRED wine TIMEOUT 300)
endfunction()

add_subdirectory(tools/vxcfg)
add_subdirectory(tools/readersim)
add_subdirectory(tests/wine)

include(${CMAKE_CURRENT_LIST_DIR}/install.cmake)
