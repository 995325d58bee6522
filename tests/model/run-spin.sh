#!/bin/sh
# Checks a Promela model exhaustively with spin (safety: assertions and
# invalid end states).  usage: run-spin.sh MODEL.pml WORKDIR
set -eu
model=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
mkdir -p "$2" && cd "$2"
spin -a "$model" >/dev/null
cc -O2 -DSAFETY -o pan pan.c
./pan -m100000 > pan.out 2>&1 || true
cat pan.out
grep -q "errors: 0" pan.out
! grep -q "max search depth too small" pan.out
