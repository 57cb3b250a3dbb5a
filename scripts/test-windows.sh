#!/usr/bin/env bash
# The Windows control under Wine. Builds it with MinGW-w64 for x86_64 and i686, makes a fresh
# Wine prefix, registers the 64-bit control with regsvr32 and drives it from the C++ test
# container and from VBScript under cscript (the test D2XX library standing in for the
# sensor), unregisters it and checks that no key is left. Here the 32-bit control is checked
# without running it: its exports, its imports and its type library, which the 64-bit dump tool
# loads; scripts/test-windows32.sh runs it under emulated 32-bit Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
b64=$root/build-win64
b32=$root/build-win32

# --- Build -----------------------------------------------------------------------------------
cmake -S . -B "$b64" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$b64" -j2 --target gyrovane_ocx gyrovane_com_tests box_watcher typelib_dump gyrovane \
  gyrovane_com_wait_cpu gyrovane_fake_d2xx_lacking
cmake -S . -B "$b32" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$b32" -j2 --target gyrovane_ocx gyrovane

ocx64=$b64/com/Gyrovane.ocx
ocx32=$b32/com/Gyrovane.ocx
tests=$b64/com/tests

fail() {
  echo "test-windows: $*" >&2
  exit 1
}

# --- Both DLLs: plain exports, system imports only ---------------------------------------------
allowed_imports="ADVAPI32.dll GDI32.dll KERNEL32.dll msvcrt.dll ole32.dll OLEAUT32.dll USER32.dll"
check_binary() {
  local dll=$1 dump exports
  dump=$(x86_64-w64-mingw32-objdump -p "$dll")
  exports=$(awk '/^\[Ordinal\/Name Pointer\] Table/ {on=1; next} on && /^[ \t]*\[/ {print $NF} on && /^$/ {on=0}' <<<"$dump" | sort | tr '\n' ' ')
  [[ "$exports" == "DllCanUnloadNow DllGetClassObject DllRegisterServer DllUnregisterServer " ]] ||
    fail "$dll exports '$exports'"
  while read -r name; do
    [[ " $allowed_imports " == *" $name "* ]] || fail "$dll imports $name, which is not a system DLL"
  done < <(awk '/DLL Name:/ {print $3}' <<<"$dump")
}
check_binary "$ocx64"
check_binary "$ocx32"
x86_64-w64-mingw32-objdump -f "$ocx32" | grep -q 'file format pei-i386' || fail "$ocx32 is not 32-bit"
echo "ok: both DLLs export the four entry points by plain name and import only system DLLs"

# --- A fresh Wine prefix -----------------------------------------------------------------------
export WINEDEBUG=-all
# A program that crashes ends with its fault instead of waiting in Wine's debugger.
export WINEDLLOVERRIDES=winedbg.exe=d
export WINEPREFIX=$b64/wine-prefix
cleanup() { wineserver -k 2>/dev/null || true; }
trap cleanup EXIT
rm -rf "$WINEPREFIX"
wine wineboot -i >/dev/null 2>&1
# No display here: the null graphics driver gives real (invisible) windows and modal loops.
wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null
wineserver -w
winpath() { winepath -w "$1" 2>/dev/null; }

# --- The type libraries ------------------------------------------------------------------------
wine "$tests/typelib_dump.exe" "$(winpath "$ocx64")" | tr -d '\r' >"$tests/typelib64.txt"
wine "$tests/typelib_dump.exe" "$(winpath "$ocx32")" | tr -d '\r' >"$tests/typelib32.txt"
[[ $(head -1 "$tests/typelib64.txt") == "syskind win64" ]] || fail "the 64-bit type library is not win64"
[[ $(head -1 "$tests/typelib32.txt") == "syskind win32" ]] || fail "the 32-bit type library is not win32"
diff -u tests/com/typelib.expected <(tail -n +2 "$tests/typelib64.txt") ||
  fail "the 64-bit type library differs from tests/com/typelib.expected"
diff -u tests/com/typelib.expected <(tail -n +2 "$tests/typelib32.txt") ||
  fail "the 32-bit type library differs from tests/com/typelib.expected"
echo "ok: both type libraries load and list the expected types and members"

# --- The command-line host --------------------------------------------------------------------
for exe in "$b64/cli/gyrovane.exe" "$b32/cli/gyrovane.exe"; do
  while read -r name; do
    [[ " $allowed_imports " == *" $name "* ]] || fail "$exe imports $name, which is not a system DLL"
  done < <(x86_64-w64-mingw32-objdump -p "$exe" | awk '/DLL Name:/ {print $3}')
done
info=$(wine "$b64/cli/gyrovane.exe" info --simulate --virtual-time 2>&1 | tr -d '\r') ||
  fail "gyrovane info --simulate failed under Wine: $info"
grep -q '^  TCGAIN_ACCEL_Z ' <<<"$info" || fail "gyrovane info printed no calibration table: $info"
rows=$(wine "$b64/cli/gyrovane.exe" stream --simulate --virtual-time --count 5 --no-metadata \
  2>/dev/null | tr -d '\r')
[[ $(wc -l <<<"$rows") -eq 6 && $(head -1 <<<"$rows") == time_s,arrival_s,sample,* ]] ||
  fail "gyrovane stream --simulate printed: $rows"
echo "ok: the command-line host runs on Windows and imports only system DLLs"

# --- Register ----------------------------------------------------------------------------------
clsid='{87F01F96-7851-4851-BEC8-6599D330AC2A}'
libid='{C7447809-C9A5-4982-944B-2EF369ED88F0}'
iids=('{30F977C0-4DA9-44F0-B865-DCBB62C26ED2}' '{B39F5500-59D0-4FCC-8788-E94A6889BDD0}')
wine regsvr32 /s "$(winpath "$ocx64")" || fail "regsvr32 failed with $?"
for key in "HKCR\\CLSID\\$clsid\\InprocServer32" "HKCR\\CLSID\\$clsid\\Control" \
           "HKCR\\CLSID\\$clsid\\ToolboxBitmap32" "HKCR\\CLSID\\$clsid\\MiscStatus\\1" \
           "HKCR\\GyrovaneLib.Gyrovane\\CLSID" "HKCR\\TypeLib\\$libid\\1.0\\409\\win64" \
           "HKCR\\Interface\\${iids[0]}" "HKCR\\Interface\\${iids[1]}"; do
  wine reg query "$key" >/dev/null 2>&1 || fail "registration lacks $key"
done
wine reg query "HKCR\\CLSID\\$clsid\\InprocServer32" /v ThreadingModel | grep -q Apartment ||
  fail "the class is not apartment-threaded"
echo "ok: regsvr32 registered the class, its ProgID and its type library"

# --- The test container ------------------------------------------------------------------------
wine "$tests/gyrovane_com_tests.exe" | tr -d '\r'
# Alone next to the test library lacking FT_SetDivisor: the open is refused.
mkdir -p "$tests/lacking"
cp "$tests/gyrovane_com_tests.exe" "$tests/fake_d2xx/lacking/FTD2XX.dll" "$tests/lacking/"
lacking=$(wine "$tests/lacking/gyrovane_com_tests.exe" Library.OpenBinds | tr -d '\r') ||
  fail "the test container next to the incomplete library failed: $lacking"
echo "$lacking"
grep -q 'lacks FT_SetDivisor' <<<"$lacking" || fail "the incomplete library was not the one loaded"

# --- The CPU benchmark of the control's waits, once briefly: it must run; its times are not checked
wine "$tests/gyrovane_com_wait_cpu.exe" 1 | tr -d '\r' || fail "gyrovane_com_wait_cpu failed"

# --- The script host -------------------------------------------------------------------------------
# The sensor library where a real installation puts it.
cp "$tests/FTD2XX.dll" "$WINEPREFIX/drive_c/windows/system32/FTD2XX.dll"
script_out=$tests/script_host_test.out
wine "$tests/box_watcher.exe" cscript.exe //nologo "$(winpath "$root/tests/com/script_host_test.vbs")" |
  tr -d '\r' >"$script_out" || fail "cscript failed"
diff -u tests/com/script_host_test.expected "$script_out" ||
  fail "the script host's run differs from tests/com/script_host_test.expected"
echo "ok: VBScript under cscript drove the control to its end marker"

# --- Unregister: nothing may be left -------------------------------------------------------------
wine regsvr32 /u /s "$(winpath "$ocx64")" || fail "regsvr32 /u failed with $?"
wineserver -w  # the registry reaches its files when the server ends
leftover=$(cat "$WINEPREFIX"/system.reg "$WINEPREFIX"/user.reg |
  grep -i -F -e "${clsid:1:36}" -e "${libid:1:36}" -e "${iids[0]:1:36}" -e "${iids[1]:1:36}" \
    -e 'GyrovaneLib' -e 'Gyrovane.ocx' || true)
[[ -z "$leftover" ]] || fail "keys left after unregistering: $leftover"
echo "ok: regsvr32 /u left no key behind"
echo "Windows tests passed."
