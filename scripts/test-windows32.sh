#!/usr/bin/env bash
# The 32-bit control, run: built for i686 with its test programs and the test D2XX library
# (stdcall, undecorated names), and tested under 32-bit Wine in the emulated root that
# scripts/wine32-root.sh makes (about 20 minutes the first time on a machine, then cached).
# In a fresh prefix it loads the type library in a 32-bit process, registers the control with
# the 32-bit regsvr32, runs the test container next to the complete test library and on its
# own next to the one lacking a function, runs the script-host test under the 32-bit cscript,
# unregisters the control and checks that no key is left.
#
# Where the emulated root cannot be used (not root, no binfmt_misc, no qemu-i386-static) it
# prints one line saying why and succeeds: scripts/test-windows.sh still tests the 64-bit
# control and inspects the 32-bit one. Each 32-bit program started costs about 10 s under the
# emulator, so each is started as few times as the tests allow; no time is checked here.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
b32=$root/build-win32
ocx=$b32/com/Gyrovane.ocx
tests=$b32/com/tests

fail() {
  echo "test-windows32: $*" >&2
  exit 1
}

# --- Inside the root: the tests themselves ------------------------------------------------------
if [[ "${1:-}" == --in-root ]]; then
  wine32=/usr/lib/wine/wine      # 32-bit programs, under qemu-i386
  wine64=/usr/lib/wine/wine64    # 64-bit tools, native
  winpath() { echo "Z:${1//\//\\}"; }  # the root's / is drive Z:
  out=$tests/wow64
  rm -rf "$out"
  mkdir -p "$out"

  # The type library, loaded by a 32-bit process.
  "$wine32" "$tests/typelib_dump.exe" "$(winpath "$ocx")" | tr -d '\r' >"$out/typelib.txt" ||
    fail "typelib_dump failed"
  [[ $(head -1 "$out/typelib.txt") == "syskind win32" ]] || fail "the type library is not win32"
  diff -u tests/com/typelib.expected <(tail -n +2 "$out/typelib.txt") ||
    fail "the type library as a 32-bit process loads it differs from tests/com/typelib.expected"
  echo "ok: a 32-bit process loads the type library and lists the expected types and members"

  # Registered by the 32-bit regsvr32, in the 32-bit view of the registry.
  regsvr32='C:\windows\syswow64\regsvr32.exe'
  "$wine32" "$regsvr32" /s "$(winpath "$ocx")" || fail "regsvr32 failed with $?"
  clsid='{87F01F96-7851-4851-BEC8-6599D330AC2A}'
  libid='{C7447809-C9A5-4982-944B-2EF369ED88F0}'
  iids=('{30F977C0-4DA9-44F0-B865-DCBB62C26ED2}' '{B39F5500-59D0-4FCC-8788-E94A6889BDD0}')
  # Classes and interfaces have a view of their own for 32-bit programs; ProgIDs and type
  # libraries are shared by both views.
  # Each entry is a key and, where it has one, its view.
  for key in "HKCR\\CLSID\\$clsid\\InprocServer32 /reg:32" "HKCR\\CLSID\\$clsid\\Control /reg:32" \
             "HKCR\\CLSID\\$clsid\\ToolboxBitmap32 /reg:32" "HKCR\\CLSID\\$clsid\\MiscStatus\\1 /reg:32" \
             "HKCR\\Interface\\${iids[0]} /reg:32" "HKCR\\Interface\\${iids[1]} /reg:32" \
             "HKCR\\GyrovaneLib.Gyrovane\\CLSID" "HKCR\\TypeLib\\$libid\\1.0\\409\\win32"; do
    "$wine64" reg query $key >/dev/null 2>&1 || fail "registration lacks $key"
  done
  "$wine64" reg query "HKCR\\CLSID\\$clsid" /reg:64 >/dev/null 2>&1 &&
    fail "the 32-bit control is registered for 64-bit programs too"
  echo "ok: the 32-bit regsvr32 registered the class, its ProgID and its type library"

  # The container, next to the complete test library.
  "$wine32" "$tests/gyrovane_com_tests.exe" | tr -d '\r' || fail "the test container failed"

  # The container alone next to the library lacking FT_SetDivisor: the open is refused.
  lacking=$out/lacking
  mkdir -p "$lacking"
  cp "$tests/gyrovane_com_tests.exe" "$tests/fake_d2xx/lacking/FTD2XX.dll" "$lacking/"
  lacking_out=$("$wine32" "$lacking/gyrovane_com_tests.exe" Library.OpenBinds | tr -d '\r') ||
    fail "the test container next to the incomplete library failed: $lacking_out"
  echo "$lacking_out"
  grep -q 'lacks FT_SetDivisor' <<<"$lacking_out" || fail "the incomplete library was not the one loaded"

  # The script host: the 32-bit cscript, the test library where a 32-bit installation puts it.
  cp "$tests/FTD2XX.dll" "$WINEPREFIX/drive_c/windows/syswow64/FTD2XX.dll"
  "$wine32" "$tests/box_watcher.exe" cscript.exe //nologo "$(winpath "$root/tests/com/script_host_test.vbs")" |
    tr -d '\r' >"$out/script_host_test.out" || fail "cscript failed"
  diff -u tests/com/script_host_test.expected "$out/script_host_test.out" ||
    fail "the 32-bit script host's run differs from tests/com/script_host_test.expected"
  echo "ok: VBScript under the 32-bit cscript drove the control to its end marker"

  # Unregistered by the 32-bit regsvr32: nothing may be left.
  "$wine32" "$regsvr32" /u /s "$(winpath "$ocx")" || fail "regsvr32 /u failed with $?"
  /usr/lib/wine/wineserver -w  # the registry reaches its files when the server ends
  leftover=$(cat "$WINEPREFIX"/system.reg "$WINEPREFIX"/user.reg |
    grep -i -F -e "${clsid:1:36}" -e "${libid:1:36}" -e "${iids[0]:1:36}" -e "${iids[1]:1:36}" \
      -e 'GyrovaneLib' -e 'Gyrovane.ocx' || true)
  [[ -z "$leftover" ]] || fail "keys left after unregistering: $leftover"
  echo "ok: the 32-bit regsvr32 /u left no key behind"
  exit 0
fi

# --- On this machine: the emulated root, the i686 build, then the tests in the root -------------
start=$SECONDS
status=0
why=$(bash scripts/wine32-root.sh) || status=$?
if ((status == 3)); then
  echo "test-windows32: skipped, the 32-bit Windows environment cannot be used here: $why"
  exit 0
fi
((status == 0)) || fail "setting up the 32-bit Windows environment failed"
echo "test-windows32: the 32-bit Windows environment is ready ($((SECONDS - start)) s)"

cmake -S . -B "$b32" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGYROVANE_TESTS=ON --no-warn-unused-cli >/dev/null
cmake --build "$b32" -j2 --target gyrovane_ocx gyrovane_com_tests box_watcher typelib_dump \
  gyrovane_fake_d2xx_lacking

# The test libraries export undecorated names, as the vendor's 32-bit library does; the
# incomplete one lacks FT_SetDivisor.
exports_of() {
  x86_64-w64-mingw32-objdump -p "$1" |
    awk '/^\[Ordinal\/Name Pointer\] Table/ {on=1; next} on && /^[ \t]*\[/ {print $NF} on && /^$/ {on=0}'
}
full=$(exports_of "$tests/FTD2XX.dll")
incomplete=$(exports_of "$tests/fake_d2xx/lacking/FTD2XX.dll")
[[ $'\n'$full$'\n' == *$'\nFT_SetDivisor\n'* && $full != *@* ]] ||
  fail "the i686 test D2XX library does not export undecorated names: $full"
[[ $'\n'$incomplete$'\n' != *$'\nFT_SetDivisor\n'* && $incomplete == *FT_OpenEx* ]] ||
  fail "the incomplete i686 test D2XX library exports: $incomplete"

run_start=$SECONDS
bash scripts/wine32-root.sh run "$root" -- /bin/bash "$root/scripts/test-windows32.sh" --in-root ||
  fail "the 32-bit run failed"
echo "test-windows32: the 32-bit run took $((SECONDS - run_start)) s"
echo "32-bit Windows tests passed."
