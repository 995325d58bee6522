# The target build: vxCfgMgr.dll for 32-bit Windows, its import library, a
# static library of the same sources for white-box tests, and the test
# programs, which CTest runs under Wine.
include(${CMAKE_CURRENT_LIST_DIR}/exports.cmake)

set(VX_WARNINGS -Wall -Wextra -Werror=return-type)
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

add_library(vxCfgMgr SHARED ${VX_LIBRARY_SOURCES} ${PROJECT_SOURCE_DIR}/src/frame/version.rc ${VX_DEF})
vx_use_win32_threads(vxCfgMgr)
# ld's own import library would lose the stdcall decorations; it is kept
# aside under another name and the one from dlltool is used.
set_target_properties(vxCfgMgr PROPERTIES PREFIX "" OUTPUT_NAME vxCfgMgr ARCHIVE_OUTPUT_NAME vxCfgMgr_ld)
target_compile_definitions(vxCfgMgr PRIVATE ${VX_TARGET_DEFINES} VX_DLL_ENTRY)
target_compile_options(vxCfgMgr PRIVATE ${VX_WARNINGS})
target_link_options(vxCfgMgr PRIVATE
  -static-libgcc -static-libstdc++ -Wl,--kill-at -Wl,--entry,_VxDllEntry@12
  -Wl,--major-os-version,4 -Wl,--minor-os-version,0
  -Wl,--major-subsystem-version,4 -Wl,--minor-subsystem-version,0)
target_link_libraries(vxCfgMgr PRIVATE user32 advapi32 kernel32)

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
add_library(vxcore STATIC ${VX_LIBRARY_SOURCES})
target_compile_definitions(vxcore PUBLIC ${VX_TARGET_DEFINES})
target_compile_options(vxcore PRIVATE ${VX_WARNINGS})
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
function(vx_wine_test name)
  cmake_parse_arguments(arg "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${arg_SOURCES})
  target_compile_options(${name} PRIVATE ${VX_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${arg_LIBS} gtest_target)
  target_link_options(${name} PRIVATE -static)
  add_test(NAME wine.${name} COMMAND ${name})
  set_tests_properties(wine.${name} PROPERTIES FIXTURES_REQUIRED wine TIMEOUT 300)
endfunction()

add_subdirectory(tools/vxcfg)
add_subdirectory(tools/readersim)
add_subdirectory(tests/wine)

include(${CMAKE_CURRENT_LIST_DIR}/install.cmake)
