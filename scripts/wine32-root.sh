#!/usr/bin/env bash
# The emulated 32-bit Windows environment the 32-bit control is tested in. This machine's kernel
# may refuse 32-bit programs, so 32-bit Wine runs in a Debian 12 i386 root of its own: Debian's
# Wine in its WoW64 form (wine, wine32 and wine64:amd64), whose 64-bit parts run natively and
# whose 32-bit processes run under qemu-i386, registered in binfmt_misc for 32-bit x86 ELF files
# (on a kernel that runs 32-bit programs itself, natively, and nothing is registered). A purely
# 32-bit root does not work under qemu: Wine's 32-bit fault handling needs a trap number
# qemu-user does not give.
#
#   wine32-root.sh                    make what is missing (idempotent; about 20 minutes from
#                                     nothing, seconds once made) and register the emulator
#   wine32-root.sh run DIR -- CMD...  run CMD in the root as root, DIR bind-mounted at the same
#                                     path, with a fresh Wine prefix in WINEPREFIX that goes away
#                                     afterwards
#
# Exit code 3, with one line on stdout saying why, where the emulated environment cannot be
# used on this machine (not root, no binfmt_misc, no qemu-i386-static); 0 when it is ready or
# the command succeeded; otherwise the failure.
#
# Everything lives under GYROVANE_WINE32_CACHE (default /var/cache/gyrovane/wine32): the root
# (about 3.3 GB with its pristine prefix) and the emulator's binfmt name. Delete the folder to
# start over. The binfmt_misc registration is for the whole machine and lasts until a reboot;
# 64-bit programs are unaffected.
set -euo pipefail

cache=${GYROVANE_WINE32_CACHE:-/var/cache/gyrovane/wine32}
root=$cache/root
state=$root/var/lib/gyrovane            # what has been made, inside the root
pristine=/var/lib/gyrovane/prefix       # the prefix every run starts from, as the root sees it
qemu=/usr/bin/qemu-i386-static
binfmt=/proc/sys/fs/binfmt_misc
# Debian's qemu takes the program's path from its own arguments when its name ends in
# "-binfmt-P", which is how a registration with the P flag calls it.
qemu_link=$cache/qemu-binfmt/i386-binfmt-P
# The address space qemu gives a 32-bit program: 2 GB, what a Windows program that is not
# large-address-aware can use, plus room for the emulator's stack above it. At start-up 32-bit
# Wine reserves every free 64 KB above 2 GB that it can; with the full 4 GB that takes qemu
# 7.2 some 66,000 slow mmap calls and a process about 100 s to start, with this about 10 s.
guest_space=0x81000000
made=0  # set by each step that had work to do
# Changing either list, or the recipe of a step, makes that step again.
packages=(wine wine32 wine64:amd64)
prefix_recipe="wineboot-i null-graphics v1"

unusable() {
  echo "$*"
  exit 3
}
say() { echo "wine32-root: $*" >&2; }

# --- The emulator in binfmt_misc -----------------------------------------------------------------
# 32-bit x86 ELF executables and shared objects (class 1, machine 3) only. F: the interpreter is
# opened now, so it is found inside any root; P: argv[0] is kept, as Wine's loader needs.
magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
mask='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'

# A 93-byte static i386 program that exits with 0: runs here only if the kernel runs 32-bit
# x86 programs, by itself or through a handler already registered.
runs_32bit_programs() {
  local probe=$cache/i386-probe
  mkdir -p "$cache"
  printf '%b' '\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00' \
    '\x02\x00\x03\x00\x01\x00\x00\x00\x54\x80\x04\x08\x34\x00\x00\x00' \
    '\x00\x00\x00\x00\x00\x00\x00\x00\x34\x00\x20\x00\x01\x00\x00\x00\x00\x00\x00\x00' \
    '\x01\x00\x00\x00\x00\x00\x00\x00\x00\x80\x04\x08\x00\x80\x04\x08' \
    '\x5d\x00\x00\x00\x5d\x00\x00\x00\x05\x00\x00\x00\x00\x10\x00\x00' \
    '\xb8\x01\x00\x00\x00\x31\xdb\xcd\x80' >"$probe"
  chmod 755 "$probe"
  "$probe" 2>/dev/null
}

register_emulator() {
  # A kernel that runs 32-bit programs itself needs no emulator: registering one would send
  # every 32-bit program on the machine through it.
  if [[ ! -e $binfmt/qemu-i386 ]] && runs_32bit_programs; then
    return 0
  fi
  [[ -x $qemu ]] || unusable "$qemu is missing (scripts/install-deps.sh --all installs qemu-user-static)"
  if [[ ! -e $binfmt/register ]]; then
    [[ -d $binfmt ]] || unusable "this kernel has no binfmt_misc"
    mount -t binfmt_misc binfmt_misc "$binfmt" 2>/dev/null ||
      unusable "binfmt_misc is not mounted at $binfmt and cannot be mounted here"
  fi
  [[ $(cat "$binfmt/status") == enabled ]] || unusable "binfmt_misc is disabled on this machine"
  local entry=$binfmt/qemu-i386
  if [[ -e $entry ]]; then
    grep -qx enabled "$entry" || unusable "the qemu-i386 handler in binfmt_misc is disabled"
    grep -q '^flags: .*F' "$entry" ||
      unusable "a qemu-i386 handler without the F flag is registered; it cannot run inside a root"
    return 0
  fi
  mkdir -p "${qemu_link%/*}"
  ln -sfn "$qemu" "$qemu_link"
  printf '%s' ":qemu-i386:M::$magic:$mask:$qemu_link:PF" >"$binfmt/register" 2>/dev/null ||
    unusable "cannot register qemu-i386 in binfmt_misc (not writable here)"
  say "registered qemu-i386 for 32-bit x86 programs in binfmt_misc"
}

# --- Running in the root -------------------------------------------------------------------------
# In a mount namespace of its own, so that nothing stays mounted when the command ends, however
# it ends. Arguments: a folder to bind-mount at its own path ("" for none), a Wine prefix to
# make from the pristine one ("" for none), the command.
in_root() {
  local share=$1 prefix=$2
  shift 2
  unshare --mount --propagation private -- bash -euo pipefail -c '
    root=$1 share=$2 prefix=$3 pristine=$4 guest_space=$5
    shift 5
    mount -t proc proc "$root/proc"
    mount -t sysfs -o ro sysfs "$root/sys"
    mount --rbind /dev "$root/dev"
    mount -t tmpfs -o mode=1777 tmp "$root/tmp"
    mount -t tmpfs -o mode=755 run "$root/run"
    cp -L /etc/resolv.conf "$root/etc/resolv.conf"
    if [[ -n $share ]]; then
      mkdir -p "$root$share"
      mount --bind "$share" "$root$share"
    fi
    if [[ -n $prefix ]]; then
      # The pristine prefix under a throw-away layer: nothing a run writes reaches it.
      mkdir -p "$root/run/prefix-layer/upper" "$root/run/prefix-layer/work" "$root$prefix"
      mount -t overlay overlay -o "lowerdir=$root$pristine,upperdir=$root/run/prefix-layer/upper,workdir=$root/run/prefix-layer/work" "$root$prefix"
    fi
    exec chroot "$root" /usr/bin/env -i HOME=/root USER=root LOGNAME=root LANG=C.UTF-8 \
      PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
      QEMU_RESERVED_VA=$guest_space WINEDEBUG=-all ${prefix:+WINEPREFIX=$prefix} "$@"
  ' in-root "$root" "$share" "$prefix" "$pristine" "$guest_space" "$@"
}

# --- Making the root -----------------------------------------------------------------------------
# The Debian mirror this machine's apt uses, so the root comes from the same place.
apt_mirror() {
  local uri
  uri=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
    awk '$1 == "deb" { sub(/\[[^]]*\]/, ""); if ($3 == "bookworm") print $2 }' |
    head -1)
  if [[ -z $uri ]]; then
    uri=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null | awk '
      /^[ \t]*$/ { if (suites ~ /(^| )bookworm( |$)/ && uris != "") { split(uris, u, " "); print u[1] }
                   suites = ""; uris = ""; next }
      /^URIs:/ { $1 = ""; uris = $0 } /^Suites:/ { $1 = ""; suites = $0 " " }
      END { if (suites ~ /(^| )bookworm( |$)/ && uris != "") { split(uris, u, " "); print u[1] } }' |
      head -1)
  fi
  echo "${uri:-http://deb.debian.org/debian}"
}

make_base() {
  [[ -x $root/bin/sh ]] && return 0
  command -v debootstrap >/dev/null ||
    unusable "debootstrap is missing (scripts/install-deps.sh --all installs it)"
  local mirror new=$cache/root.new
  mirror=$(apt_mirror)
  made=1
  say "making an i386 Debian 12 root from $mirror (about 10 minutes)"
  rm -rf "$new"
  mkdir -p "$cache"
  debootstrap --arch=i386 --variant=minbase bookworm "$new" "$mirror" >"$cache/debootstrap.log" 2>&1 || {
    tail -20 "$cache/debootstrap.log" >&2
    say "debootstrap failed; its log: $cache/debootstrap.log"
    return 1
  }
  mv "$new" "$root"
}

install_wine() {
  local want="${packages[*]}"
  [[ -f $state/packages.done && $(cat "$state/packages.done") == "$want" ]] && return 0
  made=1
  say "installing ${want} in the root (about 7 minutes)"
  # No service starts inside the root.
  printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
  chmod 755 "$root/usr/sbin/policy-rc.d"
  in_root "" "" /bin/sh -c "
    set -e
    export DEBIAN_FRONTEND=noninteractive
    dpkg --add-architecture amd64
    dpkg --configure -a  # an install cut short last time
    apt-get update -q
    apt-get install -y -q --no-install-recommends ${want}
    apt-get clean" >"$cache/packages.log" 2>&1 || {
    tail -20 "$cache/packages.log" >&2
    say "installing Wine in the root failed; the log: $cache/packages.log"
    return 1
  }
  mkdir -p "$state"
  echo "$want" >"$state/packages.done"
  rm -f "$state/prefix.done"
}

# The prefix is made by the native 64-bit loader; for its 32-bit half it starts a few 32-bit
# programs under the emulator. No display here: the null graphics driver gives real (invisible)
# windows and modal loops.
make_prefix() {
  [[ -f $state/prefix.done && $(cat "$state/prefix.done") == "$prefix_recipe" ]] && return 0
  made=1
  say "making the pristine Wine prefix (about a minute)"
  rm -rf "${root:?}$pristine"
  mkdir -p "$root$pristine"
  in_root "" "" /usr/bin/env WINEPREFIX="$pristine" WINEDLLOVERRIDES='mscoree,mshtml=;winemenubuilder.exe=d' \
    WINEDEBUG=err+all /bin/sh -c '
    set -ex
    /usr/lib/wine/wine64 wineboot -i
    /usr/lib/wine/wine64 reg add "HKCU\\Software\\Wine\\Drivers" /v Graphics /d null /f
    /usr/lib/wine/wineserver -w' >"$cache/prefix.log" 2>&1 || {
    tail -20 "$cache/prefix.log" >&2
    say "making the Wine prefix failed; the log: $cache/prefix.log"
    return 1
  }
  echo "$prefix_recipe" >"$state/prefix.done"
}

setup() {
  [[ $(id -u) -eq 0 ]] || unusable "needs root (binfmt_misc, debootstrap and chroot)"
  local start=$SECONDS
  mkdir -p "$cache"
  exec 8>"$cache/lock"
  flock 8  # one setup at a time; a second waits for the first and finds its work done
  register_emulator
  make_base
  in_root "" "" /bin/true 2>/dev/null ||
    unusable "32-bit programs do not run in the root under qemu-i386 on this machine"
  install_wine
  make_prefix
  ((made == 0)) || say "made in $((SECONDS - start)) s"
  exec 8>&-
}

case "${1:-}" in
  "")
    setup
    ;;
  run)
    [[ $# -ge 4 && $3 == -- ]] || { echo "usage: $0 run DIR -- COMMAND..." >&2; exit 2; }
    share=$(realpath "$2")
    shift 3
    setup
    exec 8<"$cache/lock"
    flock -s 8  # no setup changes the root under a running test
    in_root "$share" /tmp/prefix "$@"
    ;;
  *)
    echo "usage: $0 [run DIR -- COMMAND...]" >&2
    exit 2
    ;;
esac
