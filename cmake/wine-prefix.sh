#!/bin/sh
# Prepares and serves the build's private Wine prefix.
#   wine-prefix.sh start PREFIX   create it when missing (32-bit, no display
#                                 driver, reporting Windows NT 4.0), then start
#                                 a persistent wineserver
#   wine-prefix.sh stop PREFIX    stop that wineserver
set -eu
action=$1
WINEPREFIX=$2
export WINEPREFIX WINEARCH=win32 WINEDEBUG=-all
case "$action" in
  start)
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      # No Mono or Gecko: nothing here needs them, and their installers would ask.
      WINEDLLOVERRIDES="mscoree=d;mshtml=d" wineboot -i >/dev/null 2>&1
      # Hidden windows and cross-thread messages work without a display.
      wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
      wineserver -w
    fi
    wineserver -k 2>/dev/null || true
    wineserver -w 2>/dev/null || true
    # The oldest platform served is the one every test runs on.  Set while no
    # persistent server runs, so that waiting for the setting's server ends;
    # a marker keeps a prefix that has it from being asked again.
    if [ ! -f "$WINEPREFIX/.windows-nt40" ]; then
      wine winecfg -v nt40 >/dev/null 2>&1
      wineserver -w
      touch "$WINEPREFIX/.windows-nt40"
    fi
    nohup wineserver -p >"$WINEPREFIX/wineserver.log" 2>&1 </dev/null &
    # The first program after a start pays for the server's start-up.
    wine cmd /c exit >/dev/null 2>&1 || true
    ;;
  stop)
    wineserver -k 2>/dev/null || true
    ;;
  *)
    echo "usage: wine-prefix.sh start|stop PREFIX" >&2
    exit 2
    ;;
esac
