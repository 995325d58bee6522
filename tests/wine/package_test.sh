#!/bin/bash
# The package as a new user makes it: a fresh build of what the demo builds,
# then exactly the package lines of README.md.  The layout is exactly the one
# that README.md and docs/USING.md promise; the header compiles as C89 and C++
# and stops a UNICODE build; applications link against each import library in
# place of the system libraries (their calls bind to vxCfgMgr.dll by the
# undecorated names) and run under Wine; the example of examples/ builds both
# ways from its own build lines and runs against the simulated reader driver.
# Runs in a Wine prefix of its own, where it installs the driver.
# usage: package_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
source_dir=$1
build=$2
here=$source_dir/tests/wine
work=$build/package-test
prefix=$build/package-prefix
export WINEPREFIX=$prefix WINEARCH=win32 WINEDEBUG=-all
legacy_key='HKLM\System\CurrentControlSet\Enum\Root\LEGACY_USBvxFP'
passed=0
failed=0
check() {
  if eval "$2"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAILED: $1"; fi
}
# A Windows program in the prefix; one that hangs is ended after a minute.
win() { timeout 60 wine "$@"; }

rm -rf "$work"
mkdir -p "$work"
package=$work/package
fresh=$work/build
export CMAKE_BUILD_PARALLEL_LEVEL=4

# ---- The build that scripts/demo.sh leaves: configured as it configures,
# with only the three targets it builds.
if ! { cmake -S "$source_dir" -B "$fresh" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/mingw-i686.cmake" &&
       cmake --build "$fresh" --target vxCfgMgr vxcfg readersim; } >"$work/demo-build.log" 2>&1; then
  cat "$work/demo-build.log"
  echo "FAILED: the demo's build"
  exit 1
fi

# Installing before the rest is built stops at once and says what to run.
cmake --install "$fresh" --prefix "$work/too-early" >"$work/too-early.log" 2>&1
too_early=$?
check "an install before the build fails, naming the build command (got: $(tr '\n' ' ' <"$work/too-early.log"))" \
  '[ $too_early -ne 0 ] && tr -s " \n" "  " <"$work/too-early.log" | grep -q "has not been built: run .cmake --build"'
check "an install before the build lays out nothing" '[ -z "$(find "$work/too-early" -type f 2>/dev/null)" ]'

# README.md's package lines, each as written, with the README's build folder
# and DIR standing for this test's.
readme_lines=$(awk '/^## What a user gets/ { on = 1; next } /^## / { on = 0 } on && /^    cmake / { sub(/^    /, ""); print }' \
  "$source_dir/README.md")
check "README.md has package lines that build and then install (got: $readme_lines)" \
  'grep -q "^cmake --build build/target" <<<"$readme_lines" && grep -q "^cmake --install build/target --prefix DIR$" <<<"$readme_lines"'
while IFS= read -r line; do
  [ -n "$line" ] || continue
  command=${line//build\/target/$fresh}
  command=${command//DIR/$package}
  check "the README line \"$line\" succeeds" '(cd "$source_dir" && eval "$command") >>"$work/readme.log" 2>&1 || { cat "$work/readme.log"; false; }'
done <<<"$readme_lines"

expected='bin/readersim.exe
bin/readersim.sys
bin/vxCfgMgr.dll
bin/vxCfgMgr.dll.debug
bin/vxcfg.exe
checks/check-486.sh
checks/check-imports.sh
checks/nt4-imports.txt
docs/USING.md
examples/README.md
examples/hello486.cpp
examples/readerwatch.c
examples/start486.cpp
include/vxCfgMgr.h
lib/libvxCfgMgr.a
lib/vxCfgMgr.def
lib/vxCfgMgr.lib'
actual=$(cd "$package" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
check "the layout is exactly the promised one (got: $(echo $actual))" '[ "$actual" == "$expected" ]'
# Every file and folder that docs/USING.md lists under "The package" is there.
named=$(awk '/^## The package/ { on = 1; next } /^## / { on = 0 } on && /^    [a-z]/ { print $1 }' "$package/docs/USING.md")
check "docs/USING.md lists the package (got: $(echo $named))" '[ "$(wc -l <<<"$named")" -ge 10 ]'
while IFS= read -r name; do
  check "the package holds $name, which docs/USING.md names" '[ -e "$package/$name" ]'
done <<<"$named"
check "the DLL is the one built" 'cmp -s "$package/bin/vxCfgMgr.dll" "$fresh/bin/vxCfgMgr.dll"'
check "the DLL is stripped and links its debug file" \
  'i686-w64-mingw32-objdump -s -j .gnu_debuglink "$package/bin/vxCfgMgr.dll" | grep -q "vxCfgMgr.dll.d" &&
   ! i686-w64-mingw32-objdump -h "$package/bin/vxCfgMgr.dll" | grep -q "\.debug_"'
check "the debug file holds the DLL's debug information" \
  'i686-w64-mingw32-objdump -h "$package/bin/vxCfgMgr.dll.debug" | grep -q "\.debug_info"'
check "the .def is the one the DLL was linked with" 'cmp -s "$package/lib/vxCfgMgr.def" "$fresh/vxCfgMgr.def"'
check "the .def lists the 19 exports" '[ "$(grep -cE "^ +[A-Za-z_]+@[0-9]+ @[0-9]+$" "$package/lib/vxCfgMgr.def")" -eq 19 ]'

bash "$source_dir/cmake/wine-prefix.sh" start "$prefix" || { echo "cannot start the prefix $prefix"; exit 1; }
clean_up() {
  win "$package/bin/readersim.exe" uninstall >/dev/null 2>&1
  win reg delete "$legacy_key" /f >/dev/null 2>&1
  wineserver -k 2>/dev/null
}
trap clean_up EXIT

# ---- The header, alone and first: C89, C++98 and C++17, pedantic, without
# a warning; with UNICODE a compile-time error that names the way out, which
# that macro opens.
printf '#include "vxCfgMgr.h"\nDWORD Query(DWORD *v) { return FD_DllGetVersion(v) == LIB_E_NULL_ARGUMENT; }\n' \
  >"$work/header_use.c"
cp "$work/header_use.c" "$work/header_use.cpp"
while IFS='|' read -r name compiler source flags outcome; do
  # shellcheck disable=SC2086  # the flags are split on purpose
  $compiler $flags -Wall -Wextra -pedantic -I"$package/include" -c "$work/$source" -o "$work/header.o" \
    >"$work/header.log" 2>&1
  status=$?
  case "$outcome" in
    clean) check "header: $name compiles without a word" '[ $status -eq 0 ] && [ ! -s "$work/header.log" ] || { cat "$work/header.log"; false; }' ;;
    refused) check "header: $name stops with the #error that names VXCFGMGR_ANSI_BY_NAME" \
               '[ $status -ne 0 ] && grep -q "#error.*only the ANSI.*VXCFGMGR_ANSI_BY_NAME" "$work/header.log" || { cat "$work/header.log"; false; }' ;;
  esac
done <<'CASES'
C89|i686-w64-mingw32-gcc|header_use.c|-std=c89|clean
C++98|i686-w64-mingw32-g++|header_use.cpp|-std=c++98|clean
C++17|i686-w64-mingw32-g++|header_use.cpp|-std=c++17|clean
C89 with UNICODE|i686-w64-mingw32-gcc|header_use.c|-std=c89 -DUNICODE|refused
C++17 with UNICODE|i686-w64-mingw32-g++|header_use.cpp|-std=c++17 -DUNICODE|refused
C89 with UNICODE and VXCFGMGR_ANSI_BY_NAME|i686-w64-mingw32-gcc|header_use.c|-std=c89 -DUNICODE -DVXCFGMGR_ANSI_BY_NAME|clean
CASES

# What an application's import table must show: these functions from
# vxCfgMgr.dll, and nothing from the system's setup or configuration-manager
# libraries, nor the notification functions from user32.
import_table() {
  i686-w64-mingw32-objdump -p "$1" | awk '
    /^[ \t]*DLL Name:/ { dll = tolower($3); next }
    dll != "" && NF == 3 && $1 ~ /^[0-9a-f]+$/ && $2 ~ /^[0-9]+$/ { print dll "!" $3 }'
}
check_imports() {
  local name=$1 program=$2 table function
  shift 2
  table=$(import_table "$program")
  for function in "$@"; do
    check "$name imports $function from vxCfgMgr.dll" 'grep -qx "vxcfgmgr.dll!$function" <<<"$table"'
  done
  check "$name imports nothing from setupapi.dll or cfgmgr32.dll" '! grep -qE "^(setupapi|cfgmgr32)\.dll!" <<<"$table"'
  check "$name takes no notification function from user32.dll" '! grep -qiE "^user32\.dll!.*DeviceNotification" <<<"$table"'
}
client_functions="FD_DllGetVersion SetupDiGetClassDevsA SetupDiEnumDeviceInfo SetupDiDestroyDeviceInfoList
                  CM_Get_Parent RegisterDeviceNotificationA UnregisterDeviceNotification"
# Runs the program beside the installed DLL; its output lands in $work/NAME.out.
check_runs() {
  local name=$1 program=$2
  cp "$program" "$package/bin/"
  check "$name runs and gets the library's answers" \
    '(cd "$package/bin" && win "./$(basename "$program")" >"$work/$name.out" 2>&1) || { cat "$work/$name.out"; false; }'
  rm -f "$package/bin/$(basename "$program")"
}

# ---- C++ with the package's header, against lib/libvxCfgMgr.a.
if i686-w64-mingw32-g++ -std=c++17 -Wall -Wextra -I"$package/include" -o "$work/client_cpp.exe" "$here/package_client.cpp" \
     -static-libgcc -static-libstdc++ -L"$package/lib" -lvxCfgMgr 2>"$work/cpp.log"; then
  passed=$((passed + 1))
  # shellcheck disable=SC2086
  check_imports "the C++ client" "$work/client_cpp.exe" FD_DllGetVersion
  check_runs client_cpp "$work/client_cpp.exe"
  check "the C++ client prints 2.2.4.97" '[ "$(tr -d "\r" <"$work/client_cpp.out")" == "2.2.4.97" ]'
else
  cat "$work/cpp.log"
  failed=$((failed + 1))
  echo "FAILED: a C++ client with vxCfgMgr.h links against lib/libvxCfgMgr.a"
fi

# ---- C with the SDK headers, against lib/libvxCfgMgr.a before the system ones.
if i686-w64-mingw32-gcc -Wall -o "$work/client_mingw.exe" "$here/package_client.c" \
     -L"$package/lib" -lvxCfgMgr -lsetupapi -lcfgmgr32 -luser32 2>"$work/mingw.log"; then
  passed=$((passed + 1))
  # shellcheck disable=SC2086
  check_imports "the mingw-w64 client" "$work/client_mingw.exe" $client_functions
  check_runs client_mingw "$work/client_mingw.exe"
else
  cat "$work/mingw.log"
  failed=$((failed + 1))
  echo "FAILED: a mingw-w64 client links against lib/libvxCfgMgr.a"
fi

# The MSVC form: clang for the MSVC target and lld-link, vxCfgMgr.lib first.
have_msvc_tools=0
if command -v lld-link >/dev/null && command -v clang >/dev/null; then
  have_msvc_tools=1
  printf 'LIBRARY kernel32.dll\nEXPORTS\n    ExitProcess@4\n' >"$work/kernel32.def"
  if llvm-dlltool -m i386 -k -d "$work/kernel32.def" -l "$work/kernel32.lib" &&
     clang --target=i686-pc-windows-msvc -ffreestanding -DVX_FREESTANDING -c "$here/package_client.c" \
       -o "$work/client_msvc.obj" 2>"$work/msvc.log" &&
     lld-link /nologo /nodefaultlib /entry:Start /subsystem:console /out:"$work/client_msvc.exe" \
       "$work/client_msvc.obj" "$package/lib/vxCfgMgr.lib" "$work/kernel32.lib" >>"$work/msvc.log" 2>&1; then
    passed=$((passed + 1))
    # shellcheck disable=SC2086
    check_imports "the MSVC-form client" "$work/client_msvc.exe" $client_functions
    check_runs client_msvc "$work/client_msvc.exe"
  else
    cat "$work/msvc.log"
    failed=$((failed + 1))
    echo "FAILED: an MSVC-form client links against lib/vxCfgMgr.lib"
  fi
else
  echo "note: clang or lld-link is missing (Debian packages clang, lld): lib/vxCfgMgr.lib was not linked against"
fi

# ---- The example, built in the package's examples/ by the lines of its README.
examples=$package/examples
example_functions="FD_DllGetVersion SetupDiGetClassDevsA SetupDiEnumDeviceInfo SetupDiEnumDeviceInterfaces
                   SetupDiGetDeviceInterfaceDetailA SetupDiDestroyDeviceInfoList CM_Get_Device_IDA
                   RegisterDeviceNotificationA UnregisterDeviceNotification"
build_line() { awk -v start="$1" 'index($0, "    " start) == 1 { sub(/^    /, ""); print; exit }' "$examples/README.md"; }
# Every import outside vxCfgMgr.dll is one that Windows NT 4.0 has, by the
# package's own check and list.
check_nt4_imports() {
  local name=$1 program=$2 result code
  result=$(sh "$package/checks/check-imports.sh" i686-w64-mingw32-objdump "$program" "$package/checks/nt4-imports.txt" \
           vxCfgMgr.dll 2>&1)
  code=$?
  check "$name imports only what Windows NT 4.0 has ($result)" '[ $code -eq 0 ]'
}

mingw_line=$(build_line "i686-w64-mingw32-gcc ")
check "examples/README.md gives the mingw-w64 build line" '[ -n "$mingw_line" ]'
if (cd "$examples" && eval "$mingw_line") >"$work/example-mingw.log" 2>&1 && [ -f "$examples/readerwatch.exe" ]; then
  passed=$((passed + 1))
  check "the example compiles as C89 -pedantic without a warning" '[ ! -s "$work/example-mingw.log" ] || { cat "$work/example-mingw.log"; false; }'
  mv "$examples/readerwatch.exe" "$work/readerwatch_mingw.exe"
  # shellcheck disable=SC2086
  check_imports "the example (mingw-w64)" "$work/readerwatch_mingw.exe" $example_functions
  check_nt4_imports "the example (mingw-w64)" "$work/readerwatch_mingw.exe"
else
  cat "$work/example-mingw.log"
  failed=$((failed + 1))
  echo "FAILED: the example builds with its mingw-w64 line: $mingw_line"
fi

# With UNICODE and the macro of the header: every call still binds to
# vxCfgMgr.dll, since the example names the A forms.
if (cd "$examples" && eval "$mingw_line -DUNICODE -DVXCFGMGR_ANSI_BY_NAME -o readerwatch_unicode.exe") \
     >"$work/example-unicode.log" 2>&1; then
  passed=$((passed + 1))
  mv "$examples/readerwatch_unicode.exe" "$work/"
  # shellcheck disable=SC2086
  check_imports "the example built with UNICODE" "$work/readerwatch_unicode.exe" $example_functions
else
  cat "$work/example-unicode.log"
  failed=$((failed + 1))
  echo "FAILED: the example builds with UNICODE and VXCFGMGR_ANSI_BY_NAME"
fi

# The MSVC-style link: the README's lld-link line as written, then what this
# machine lacks of an MSVC installation: the SDK's system import libraries
# (mingw-w64's, under their MSVC names) and the runtime's start-up object (a
# stand-in).  The object comes from the mingw-w64 compiler with the SDK
# headers it has, compiled as the mingw-w64 line compiles it.
if [ "$have_msvc_tools" -eq 1 ]; then
  link_line=$(build_line "lld-link ")
  check "examples/README.md gives the lld-link line" '[ -n "$link_line" ]'
  sdk=$work/msvc-sdk
  mkdir -p "$sdk"
  for library in setupapi cfgmgr32 user32 kernel32 msvcrt; do
    cp "/usr/i686-w64-mingw32/lib/lib$library.a" "$sdk/$library.lib"
  done
  if clang --target=i686-pc-windows-msvc -ffreestanding -c "$here/msvc_start.c" -o "$sdk/start.obj" \
       >"$work/example-msvc.log" 2>&1 &&
     (cd "$examples" && i686-w64-mingw32-gcc -std=c89 -pedantic -Wall -I../include -c readerwatch.c -o readerwatch.obj &&
        eval "$link_line /nologo /safeseh:no /libpath:\"$sdk\" \"$sdk/start.obj\" kernel32.lib msvcrt.lib") \
       >>"$work/example-msvc.log" 2>&1; then
    passed=$((passed + 1))
    mv "$examples/readerwatch.exe" "$work/readerwatch_msvc.exe"
    rm -f "$examples/readerwatch.obj"
    # shellcheck disable=SC2086
    check_imports "the example (MSVC-style link)" "$work/readerwatch_msvc.exe" $example_functions
    check_nt4_imports "the example (MSVC-style link)" "$work/readerwatch_msvc.exe"
  else
    cat "$work/example-msvc.log"
    failed=$((failed + 1))
    echo "FAILED: the example links with its lld-link line: $link_line"
  fi
fi
# The second lld-link line of examples/README.md, as written: mingw-w64's own
# import libraries and start-up in the folder SDK, no stand-in.
if [ "$have_msvc_tools" -eq 1 ]; then
  recipe=$(awk 'index($0, "    lld-link ") == 1 && /crt2\.o/ { sub(/^    /, ""); print; exit }' "$examples/README.md")
  check "examples/README.md gives the lld-link line with mingw-w64's files" '[ -n "$recipe" ]'
  mkdir -p "$examples/SDK"
  for library in setupapi cfgmgr32 user32 kernel32 msvcrt mingw32 mingwex; do
    cp "/usr/i686-w64-mingw32/lib/lib$library.a" "$examples/SDK/$library.lib"
  done
  cp "$(i686-w64-mingw32-gcc -print-libgcc-file-name)" "$examples/SDK/gcc.lib"
  cp /usr/i686-w64-mingw32/lib/crt2.o "$examples/SDK/"
  if (cd "$examples" && i686-w64-mingw32-gcc -std=c89 -pedantic -Wall -I../include -c readerwatch.c -o readerwatch.obj &&
        eval "$recipe") >"$work/example-recipe.log" 2>&1; then
    passed=$((passed + 1))
    mv "$examples/readerwatch.exe" "$work/readerwatch_recipe.exe"
    # shellcheck disable=SC2086
    check_imports "the example (lld-link with mingw-w64's files)" "$work/readerwatch_recipe.exe" $example_functions
    check "the example (lld-link with mingw-w64's files) is marked for Windows 4.0" \
      'i686-w64-mingw32-objdump -p "$work/readerwatch_recipe.exe" | grep -q "^MajorSubsystemVersion[[:space:]]*4$"'
    cp "$work/readerwatch_recipe.exe" "$package/bin/readerwatch.exe"
    (cd "$package/bin" && win ./readerwatch.exe --seconds 1 >"$work/recipe.out" 2>&1)
    status=$?
    rm -f "$package/bin/readerwatch.exe"
    check "the example (lld-link with mingw-w64's files) runs (status $status: $(tr -d '\r' <"$work/recipe.out" | tr '\n' ' '))" \
      '[ $status -eq 0 ] && tr -d "\r" <"$work/recipe.out" | grep -qx "ended"'
  else
    cat "$work/example-recipe.log"
    failed=$((failed + 1))
    echo "FAILED: the example links with the lld-link line for mingw-w64's files: $recipe"
  fi
  rm -rf "$examples/SDK" "$examples/readerwatch.obj"
fi
# ---- docs/USING.md's 486 builds, by its own lines in the package's examples/:
# the C example (its start486.c from the page, the page's folders standing
# for the package's) and the C++ example with examples/start486.cpp, each
# checked by the page's check lines with the package's checks, and run.
page=$package/docs/USING.md
awk '/^    \/\* start486\.c/ { on = 1 } on { sub(/^    /, ""); print } on && /^}/ { exit }' "$page" > "$work/start486.c"
c_lines=$(awk '/^    i686-w64-mingw32-gcc -march=i486/ { on = 1 }
  on { sub(/^    /, ""); print; if (!/\\$/ && ++lines == 2) exit }' "$page" |
  sed "s|path/to/include|../include|g; s|path/to/lib|../lib|g")
cxx_lines=$(awk '/^    i686-w64-mingw32-g\+\+ -march=i486/ { on = 1 }
  on { sub(/^    /, ""); print; if (!/\\$/ && ++lines == 2) exit }' "$page")
check_lines=$(awk '/^    sh \.\.\/checks\// { sub(/^    /, ""); print }' "$page")
check "docs/USING.md gives the C and C++ build lines for the 486 and two check lines (got: $c_lines / $cxx_lines / $check_lines)" \
  '[ "$(grep -c "^i686-w64-mingw32-g" <<<"$c_lines")" -eq 2 ] && [ "$(grep -c "^i686-w64-mingw32-g++" <<<"$cxx_lines")" -eq 2 ] &&
   [ "$(wc -l <<<"$check_lines")" -eq 2 ] && grep -q "hello486\.exe" <<<"$check_lines"'
# cxx_output: what the page says hello486.exe prints.
cxx_output=$(awk '/prints$/ && /hello486/ { on = 1; next } on && /^    / { sub(/^    /, ""); print; next } on && NF { exit }' "$page")
for example in readerwatch hello486; do
  if [ $example == readerwatch ]; then lines=$c_lines; else lines=$cxx_lines; fi
  cp "$work/start486.c" "$examples/"
  if (cd "$examples" && bash -e -c "$lines") >"$work/$example-486.log" 2>&1 && [ -f "$examples/$example.exe" ]; then
    passed=$((passed + 1))
    # shellcheck disable=SC2001
    example_checks=$(sed "s/hello486\.exe/$example.exe/g" <<<"$check_lines")
    (cd "$examples" && bash -e -c "$example_checks") >"$work/$example-checks.log" 2>&1
    status=$?
    check "docs/USING.md's check lines pass the 486 build of $example (status $status: $(tail -1 "$work/$example-checks.log"))" \
      '[ $status -eq 0 ] && grep -q "every instruction runs on a 486" "$work/$example-checks.log" &&
       grep -q "all [0-9]* imports are on the Windows NT 4.0 list or from vxcfgmgr.dll" "$work/$example-checks.log" ||
       { cat "$work/$example-checks.log"; false; }'
    mv "$examples/$example.exe" "$work/${example}_486.exe"
  else
    cat "$work/$example-486.log"
    failed=$((failed + 1))
    echo "FAILED: docs/USING.md's 486 build lines of $example"
  fi
  rm -f "$examples"/*.o "$examples/start486.c"
done
# The checks find what they are for: the example built the usual way (the
# toolchain's start-up, for the Pentium Pro) fails the instruction check.
if (cd "$examples" && i686-w64-mingw32-g++ -I../include hello486.cpp -o "$work/hello_usual.exe" -L../lib -lvxCfgMgr) \
     >"$work/hello-usual.log" 2>&1; then
  sh "$package/checks/check-486.sh" i686-w64-mingw32-objdump "$work/hello_usual.exe" >"$work/hello-usual-check.log" 2>&1
  status=$?
  check "the shipped instruction check fails the C++ example built the usual way ($(tail -1 "$work/hello-usual-check.log"))" \
    '[ $status -eq 1 ] && grep -q "instructions that the 486 lacks" "$work/hello-usual-check.log"'
else
  cat "$work/hello-usual.log"; failed=$((failed + 1)); echo "FAILED: the C++ example built the usual way"
fi

check "building the examples leaves nothing behind in the package's examples/" \
  '[ "$(ls "$examples" | tr "\n" " ")" == "README.md hello486.cpp readerwatch.c start486.cpp " ]'

# ---- The example at work: readersim as the driver, the example beside the
# installed DLL.
run_dir=$package/bin
win "$run_dir/readersim.exe" uninstall >/dev/null 2>&1
win reg delete "$legacy_key" /f >/dev/null 2>&1
win "$run_dir/readersim.exe" install >"$work/readersim.log" 2>&1 ||
  { cat "$work/readersim.log"; echo "FAILED: readersim could not install its driver"; exit 1; }
win "$run_dir/readersim.exe" drop >/dev/null

# Waits up to `seconds` for a line matching `pattern` in the example's output.
wait_for_line() {
  local pattern=$1 seconds=$2 tries=0
  until tr -d '\r' <"$work/example.out" | grep -qx -- "$pattern"; do
    [ $tries -lt $((seconds * 10)) ] || return 1
    sleep 0.1
    tries=$((tries + 1))
  done
}
readersim() { win "$run_dir/readersim.exe" "$@" >>"$work/readersim.log" 2>&1; }

# Bad command lines: status 2 and the usage on stderr, no window.
for arguments in "--seconds 0" "--seconds 86401" "--seconds ten" "--minutes 3" "extra"; do
  cp "$work/readerwatch_mingw.exe" "$run_dir/readerwatch.exe"
  # shellcheck disable=SC2086
  (cd "$run_dir" && win ./readerwatch.exe $arguments >"$work/usage.out" 2>"$work/usage.err")
  status=$?
  check "readerwatch $arguments is refused with the usage" \
    '[ $status -eq 2 ] && [ ! -s "$work/usage.out" ] && grep -q "^usage: readerwatch \[--seconds N\]" "$work/usage.err"'
done

# The README's story, for each build of the example: the printed lines must be
# the README's, and the served reader's leaving must end the program.
story=$(awk '/^What it prints/ { on = 1; next } on && /^    / { sub(/^    /, ""); print; next } on && NF { exit }' \
  "$examples/README.md")
check "examples/README.md shows what the example prints" '[ -n "$story" ]'
for build_name in mingw msvc; do
  [ -f "$work/readerwatch_$build_name.exe" ] || continue
  cp "$work/readerwatch_$build_name.exe" "$run_dir/readerwatch.exe"
  : >"$work/example.out"
  (cd "$run_dir" && timeout 60 wine ./readerwatch.exe --seconds 50 >"$work/example.out" 2>&1) &
  example_pid=$!
  ok=1
  wait_for_line '0 readers present' 10 &&
    readersim plug 0001 --path '\\.\vxUsbScanPnP' && wait_for_line '1 reader present' 10 &&
    readersim plug 0002 && wait_for_line '2 readers present' 10 &&
    readersim unplug 0002 && wait_for_line 'removal \\\\\.\\vxUsbScan0002' 10 && wait_for_line '1 reader present' 10 ||
    ok=0
  started=$(date +%s)
  # Unregistering from inside the handler may take up to 10 s while the
  # library ends its thread; the program must still end well before its
  # time limit.
  [ $ok -eq 0 ] || { readersim unplug 0001 && wait_for_line 'ended' 15; } || ok=0
  took=$(($(date +%s) - started))
  wait "$example_pid"
  status=$?
  out=$(tr -d '\r' <"$work/example.out")
  check "the example ($build_name) tells the README's story and ends with status 0 (status $status, printed:
$out)" '[ $ok -eq 1 ] && [ $status -eq 0 ] && [ "$out" == "$story" ]'
  check "the example ($build_name) ends within 15 s of the served reader's leaving (took $took s)" '[ $took -le 15 ]'
  win reg delete "$legacy_key" /f >/dev/null 2>&1
  win "$run_dir/readersim.exe" drop >/dev/null
done

# Readers recorded before the start, the first of them one whose path opens:
# it is served from the start, and the time limit ends the program, which
# then unregisters and closes it.
win reg add "$legacy_key\\0000" /v CreateFileName /t REG_SZ /d '\\.\vxUsbScanPnP' /f >/dev/null &&
  win reg add "$legacy_key\\0000" /v HardwareID /t REG_SZ /d 'USB\VID_FFFF&PID_0001' /f >/dev/null &&
  win reg add "$legacy_key\\0001" /v CreateFileName /t REG_SZ /d '\\.\vxUsbScan0001' /f >/dev/null &&
  win reg add "$legacy_key\\0001" /v HardwareID /t REG_SZ /d 'USB\VID_FFFF&PID_0001' /f >/dev/null ||
  { echo "FAILED: cannot write the reader keys"; exit 1; }
cp "$work/readerwatch_mingw.exe" "$run_dir/readerwatch.exe"
started=$(date +%s)
(cd "$run_dir" && win ./readerwatch.exe --seconds 2 >"$work/example.out" 2>&1)
status=$?
took=$(($(date +%s) - started))
out=$(tr -d '\r' <"$work/example.out")
served_from_start=$(cat <<'OUTPUT'
vxCfgMgr 2.2.4.97
registered
  Root\LEGACY_USBvxFP\0000  \\.\vxUsbScanPnP  opened
serving \\.\vxUsbScanPnP
  Root\LEGACY_USBvxFP\0001  \\.\vxUsbScan0001  cannot open (error 2)
2 readers present
time limit reached
unregistered
closed \\.\vxUsbScanPnP
ended
OUTPUT
)
check "the example serves a recorded reader and ends at its time limit (status $status, printed:
$out)" '[ $status -eq 0 ] && [ "$out" == "$served_from_start" ]'
check "the example's time limit of 2 s took $took s" '[ $took -ge 2 ] && [ $took -le 6 ]'
rm -f "$run_dir/readerwatch.exe"

# ---- The C++ example for the 486 under Wine, beside the package's DLL: its
# static object made before main and destroyed at exit, as the page shows.
if [ -f "$work/hello486_486.exe" ]; then
  cp "$work/hello486_486.exe" "$run_dir/hello486.exe"
  (cd "$run_dir" && win ./hello486.exe >"$work/hello486.out" 2>&1)
  status=$?
  rm -f "$run_dir/hello486.exe"
  out=$(tr -d '\r' <"$work/hello486.out")
  check "the C++ example prints what docs/USING.md shows (status $status, printed:
$out)" '[ $status -eq 0 ] && [ -n "$cxx_output" ] && [ "$out" == "$cxx_output" ]'
fi
if [ -f "$work/readerwatch_486.exe" ]; then
  cp "$work/readerwatch_486.exe" "$run_dir/readerwatch.exe"
  (cd "$run_dir" && win ./readerwatch.exe --seconds 1 >"$work/readerwatch486.out" 2>&1)
  status=$?
  rm -f "$run_dir/readerwatch.exe"
  check "the C example's 486 build runs to its end (status $status)" \
    '[ $status -eq 0 ] && tr -d "\r" <"$work/readerwatch486.out" | grep -qx "ended"'
fi

# ---- docs/USING.md's Wine recipe ("Trying it under Wine"), as written, as a
# script in the folder of the package's programs, its output piped: it makes
# its own prefix under $HOME, shows the arrival, and ends.
recipe=$(awk '/^A prefix made that way/ { on = 1; next } on && /^    / { sub(/^    /, ""); print; seen = 1; next }
  on && seen { exit }' "$page")
printf '%s\n' "$recipe" >"$work/try-wine.sh"
check "docs/USING.md gives the Wine recipe with the persistent server and a watch (got: $(echo $recipe))" \
  'grep -q "^wineserver -p" <<<"$recipe" && grep -q "^wine vxcfg.exe watch" <<<"$recipe"'
recipe_home=$work/home
mkdir -p "$recipe_home"
started=$(date +%s)
(cd "$run_dir" && HOME=$recipe_home timeout 240 bash -e "$work/try-wine.sh" 2>&1 </dev/null | tr -d '\r' >"$work/try-wine.out")
recipe_status=$?
took=$(($(date +%s) - started))
check "the Wine recipe runs as a script with its output piped, to its end (status $recipe_status after $took s:
$(cat "$work/try-wine.out"))" \
  '[ $recipe_status -eq 0 ] && grep -qF " arrival \\\\.\\vxUsbScan0002" "$work/try-wine.out" &&
   grep -qx "watch ended (time limit)" "$work/try-wine.out"'
(export WINEPREFIX=$recipe_home/vxcfg-prefix
 cd "$run_dir" && timeout 60 wine readersim.exe uninstall >/dev/null 2>&1; wineserver -k 2>/dev/null)
rm -rf "$recipe_home"

# ---- docs/USING.md's C snippets are the example's own lines.
snippets=$work/snippets
mkdir -p "$snippets"
awk -v dir="$snippets" '/^```c$/ { n++; file = dir "/" n; next } /^```$/ { file = ""; next } file != "" { print > file }' \
  "$package/docs/USING.md"
check "docs/USING.md quotes the example" '[ -n "$(ls "$snippets")" ]'
example_text=$(cat "$examples/readerwatch.c")
for snippet in "$snippets"/*; do
  check "docs/USING.md's C snippet $(basename "$snippet") is verbatim in examples/readerwatch.c ($(head -1 "$snippet"))" \
    '[[ "$example_text" == *"$(cat "$snippet")"* ]]'
done

printf '%d passed, %d failed\n' "$passed" "$failed"
[ "$failed" -eq 0 ]
