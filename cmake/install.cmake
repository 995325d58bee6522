# The package that `cmake --install` lays out: what an application developer
# ships and links against.
#   bin/      vxCfgMgr.dll, vxcfg.exe, readersim.sys, readersim.exe
#   include/  vxCfgMgr.h
#   lib/      libvxCfgMgr.a (mingw import library), vxCfgMgr.lib (MSVC import
#             library), vxCfgMgr.def
#   examples/ readerwatch.c and how to build it; start486.cpp and hello486.cpp,
#             a C++ program for the 486
#   checks/   check-486.sh, check-imports.sh and nt4-imports.txt: the project's
#             own checks of its binaries, for an application's
#   docs/     USING.md
# `cmake --install` builds nothing: `cmake --build` of the same build comes
# first (README.md), and the install stops at once, saying so, when a file
# that it lays out has not been built.

# The MSVC form of the import library.  --kill-at (-k) makes each stdcall
# symbol, _Name@N, bind to the undecorated export Name that the DLL has.
find_program(VX_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14 llvm-dlltool-15 llvm-dlltool-16)
set(VX_MSVC_IMPLIB ${PROJECT_BINARY_DIR}/lib/vxCfgMgr.lib)
if(VX_LLVM_DLLTOOL)
  add_custom_command(OUTPUT ${VX_MSVC_IMPLIB}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/lib
    COMMAND ${VX_LLVM_DLLTOOL} -m i386 -k -d ${VX_DEF} -l ${VX_MSVC_IMPLIB}
    DEPENDS ${VX_DEF} VERBATIM)
  add_custom_target(vxCfgMgr_msvc_implib ALL DEPENDS ${VX_MSVC_IMPLIB})
else()
  message(WARNING "llvm-dlltool not found (Debian package llvm): the package will lack lib/vxCfgMgr.lib")
endif()

# Runs first: every built file of the package must exist.
set(VX_PACKAGE_BUILT_FILES $<TARGET_FILE:vxCfgMgr> $<TARGET_FILE:vxcfg> $<TARGET_FILE:readersim>
    ${PROJECT_BINARY_DIR}/bin/readersim.sys ${VX_IMPLIB} ${VX_DEF})
if(VX_LLVM_DLLTOOL)
  list(APPEND VX_PACKAGE_BUILT_FILES ${VX_MSVC_IMPLIB})
endif()
install(CODE "
  foreach(file IN ITEMS ${VX_PACKAGE_BUILT_FILES})
    if(NOT EXISTS \"\${file}\")
      message(FATAL_ERROR \"\${file} has not been built: run `cmake --build ${PROJECT_BINARY_DIR}` first, then install again\")
    endif()
  endforeach()")

install(FILES $<TARGET_FILE:vxCfgMgr> DESTINATION bin)
install(FILES $<TARGET_FILE:vxCfgMgr>.debug DESTINATION bin)
install(TARGETS vxcfg RUNTIME DESTINATION bin)
install(TARGETS readersim RUNTIME DESTINATION bin)
install(FILES ${PROJECT_BINARY_DIR}/bin/readersim.sys DESTINATION bin)
install(FILES ${VX_IMPLIB} ${VX_DEF} DESTINATION lib)
if(VX_LLVM_DLLTOOL)
  install(FILES ${VX_MSVC_IMPLIB} DESTINATION lib)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/include/vxCfgMgr.h DESTINATION include)
install(FILES ${PROJECT_SOURCE_DIR}/examples/readerwatch.c ${PROJECT_SOURCE_DIR}/examples/README.md
        ${PROJECT_SOURCE_DIR}/examples/start486.cpp ${PROJECT_SOURCE_DIR}/examples/hello486.cpp
        DESTINATION examples)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/tests/wine/check-486.sh ${PROJECT_SOURCE_DIR}/tests/wine/check-imports.sh
        DESTINATION checks)
install(FILES ${PROJECT_SOURCE_DIR}/tests/wine/nt4-imports.txt DESTINATION checks)
install(FILES ${PROJECT_SOURCE_DIR}/docs/USING.md DESTINATION docs)
