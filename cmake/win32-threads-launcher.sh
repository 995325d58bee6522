#!/bin/sh
# Compiler and linker launcher: runs the win32 thread-model variant of the
# mingw-w64 driver in place of the posix one that CMake was configured with.
compiler=$1
shift
case "$compiler" in
  *-posix) exec "${compiler%-posix}-win32" "$@" ;;
  *) exec "$compiler" "$@" ;;
esac
