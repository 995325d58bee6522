#!/bin/sh
# CTest's cross-compiling emulator: runs a Windows program under Wine in the
# build's private prefix.  Usage: wine-run.sh PREFIX PROGRAM [ARGS...]
WINEPREFIX=$1
shift
export WINEPREFIX WINEARCH=win32 WINEDEBUG=${WINEDEBUG:--all}
exec wine "$@"
