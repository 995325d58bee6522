#!/bin/bash
# The package: `cmake --install` into a fresh folder lays out exactly the
# files that docs/USING.md promises, and an application links against each
# import library in place of the system libraries (its calls bind to
# vxCfgMgr.dll by the undecorated names) and runs under Wine.
# usage: package_test.sh SOURCE_DIR BUILD_DIR WINEPREFIX
set -uo pipefail
source_dir=$1
build=$2
export WINEPREFIX=$3 WINEARCH=win32 WINEDEBUG=-all
here=$source_dir/tests/wine
work=$build/package-test
passed=0
failed=0
check() {
  if eval "$2"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAILED: $1"; fi
}

rm -rf "$work"
mkdir -p "$work"
package=$work/package
cmake --install "$build" --prefix "$package" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; echo "cmake --install failed"; exit 1; }

expected='bin/readersim.exe
bin/readersim.sys
bin/vxCfgMgr.dll
bin/vxCfgMgr.dll.debug
bin/vxcfg.exe
docs/USING.md
lib/libvxCfgMgr.a
lib/vxCfgMgr.def
lib/vxCfgMgr.lib'
actual=$(cd "$package" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
check "the layout is exactly the promised one (got: $(echo $actual))" '[ "$actual" == "$expected" ]'
check "the DLL is the one built" 'cmp -s "$package/bin/vxCfgMgr.dll" "$build/bin/vxCfgMgr.dll"'
check "the DLL is stripped and links its debug file" \
  'i686-w64-mingw32-objdump -s -j .gnu_debuglink "$package/bin/vxCfgMgr.dll" | grep -q "vxCfgMgr.dll.d" &&
   ! i686-w64-mingw32-objdump -h "$package/bin/vxCfgMgr.dll" | grep -q "\.debug_"'
check "the debug file holds the DLL's debug information" \
  'i686-w64-mingw32-objdump -h "$package/bin/vxCfgMgr.dll.debug" | grep -q "\.debug_info"'
check "the .def is the one the DLL was linked with" 'cmp -s "$package/lib/vxCfgMgr.def" "$build/vxCfgMgr.def"'
check "the .def lists the 19 exports" '[ "$(grep -cE "^ +[A-Za-z_]+@[0-9]+ @[0-9]+$" "$package/lib/vxCfgMgr.def")" -eq 19 ]'

# What an application's import table must show: these functions from
# vxCfgMgr.dll, and nothing from the system's setup or configuration-manager
# libraries, nor the notification functions from user32.
check_imports() {
  local name=$1 program=$2 table
  table=$(i686-w64-mingw32-objdump -p "$program" | awk '
    /^[ \t]*DLL Name:/ { dll = tolower($3); next }
    dll != "" && NF == 3 && $1 ~ /^[0-9a-f]+$/ && $2 ~ /^[0-9]+$/ { print dll "!" $3 }')
  for function in FD_DllGetVersion SetupDiGetClassDevsA SetupDiEnumDeviceInfo SetupDiDestroyDeviceInfoList \
                  CM_Get_Parent RegisterDeviceNotificationA UnregisterDeviceNotification; do
    check "$name imports $function from vxCfgMgr.dll" 'grep -qx "vxcfgmgr.dll!$function" <<<"$table"'
  done
  check "$name imports nothing from setupapi.dll or cfgmgr32.dll" '! grep -qE "^(setupapi|cfgmgr32)\.dll!" <<<"$table"'
  check "$name takes no notification function from user32.dll" '! grep -qiE "^user32\.dll!.*DeviceNotification" <<<"$table"'
}
# Runs the program beside the installed DLL.
check_runs() {
  local name=$1 program=$2
  cp "$program" "$package/bin/"
  check "$name runs and gets the library's answers" \
    '(cd "$package/bin" && timeout 60 wine "./$(basename "$program")" >"$work/$name.out" 2>&1) || { cat "$work/$name.out"; false; }'
  rm -f "$package/bin/$(basename "$program")"
}

# mingw-w64, the SDK headers, our import library before the system ones.
if i686-w64-mingw32-gcc -Wall -o "$work/client_mingw.exe" "$here/package_client.c" \
     -L"$package/lib" -lvxCfgMgr -lsetupapi -lcfgmgr32 -luser32 2>"$work/mingw.log"; then
  passed=$((passed + 1))
  check_imports "the mingw-w64 client" "$work/client_mingw.exe"
  check_runs client_mingw "$work/client_mingw.exe"
else
  cat "$work/mingw.log"
  failed=$((failed + 1))
  echo "FAILED: a mingw-w64 client links against lib/libvxCfgMgr.a"
fi

# The MSVC form: clang for the MSVC target and lld-link, vxCfgMgr.lib first.
if command -v lld-link >/dev/null && command -v clang >/dev/null; then
  printf 'LIBRARY kernel32.dll\nEXPORTS\n    ExitProcess@4\n' >"$work/kernel32.def"
  if llvm-dlltool -m i386 -k -d "$work/kernel32.def" -l "$work/kernel32.lib" &&
     clang --target=i686-pc-windows-msvc -ffreestanding -DVX_FREESTANDING -c "$here/package_client.c" \
       -o "$work/client_msvc.obj" 2>"$work/msvc.log" &&
     lld-link /nologo /nodefaultlib /entry:Start /subsystem:console /out:"$work/client_msvc.exe" \
       "$work/client_msvc.obj" "$package/lib/vxCfgMgr.lib" "$work/kernel32.lib" >>"$work/msvc.log" 2>&1; then
    passed=$((passed + 1))
    check_imports "the MSVC-form client" "$work/client_msvc.exe"
    check_runs client_msvc "$work/client_msvc.exe"
  else
    cat "$work/msvc.log"
    failed=$((failed + 1))
    echo "FAILED: an MSVC-form client links against lib/vxCfgMgr.lib"
  fi
else
  echo "note: clang or lld-link is missing (Debian packages clang, lld): lib/vxCfgMgr.lib was not linked against"
fi

printf '%d passed, %d failed\n' "$passed" "$failed"
[ "$failed" -eq 0 ]
