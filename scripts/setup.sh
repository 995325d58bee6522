#!/bin/bash
# Installs what building and testing need on Debian 12 and is missing: CMake,
# Ninja, the host compiler, the mingw-w64 i686 cross toolchain, Wine with
# 32-bit support (through the i386 architecture), the GoogleTest sources and
# spin, the model checker of the protocols between threads and processes.
set -euo pipefail

need=()
have() { command -v "$1" >/dev/null 2>&1; }
have cmake || need+=(cmake)
have ninja || need+=(ninja-build)
have g++ || need+=(g++)
have i686-w64-mingw32-g++-posix || need+=(g++-mingw-w64-i686)
have i686-w64-mingw32-g++-win32 || need+=(g++-mingw-w64-i686)
have i686-w64-mingw32-windres || need+=(binutils-mingw-w64-i686)
have i686-w64-mingw32-dlltool || need+=(binutils-mingw-w64-i686)
have wine || need+=(wine wine32 wine64)
have spin || need+=(spin)
[ -x /usr/lib/wine/wine ] || need+=(wine32)
[ -f /usr/share/mingw-w64/include/ddk/ntddk.h ] || need+=(mingw-w64-common)
[ -d /usr/src/googletest/googletest/src ] || need+=(googletest)
have llvm-dlltool || have llvm-dlltool-14 || need+=(llvm)
have clang++ || need+=(clang)
have lld-link || need+=(lld)
ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 || need+=(libclang-rt-14-dev)

if [ ${#need[@]} -eq 0 ]; then
  echo "setup: everything needed is installed"
  exit 0
fi

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
echo "setup: installing ${need[*]}"
export DEBIAN_FRONTEND=noninteractive
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  "${sudo[@]}" dpkg --add-architecture i386
fi
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq "${need[@]}" mingw-w64-tools >/dev/null
echo "setup: done"
