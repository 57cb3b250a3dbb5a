#!/usr/bin/env bash
# `cmake --install` into a scratch DESTDIR, as `sudo cmake --install build` would into /usr/local:
# the program runs from its installed place, and its man page, bash completion and udev rule are
# where man, bash-completion and the README look for them. The completion is tried in bash on a
# table of half-typed command lines.
# Arguments: cmake, the build directory, the project's version, the source's udev rule, and
# whether the build made the man page (1) or found no help2man (0).
set -euo pipefail
cmake=$1 build=$2 version=$3 rule=$4 man=$5

dest=$(mktemp -d)
trap 'rm -rf "$dest"' EXIT
DESTDIR=$dest "$cmake" --install "$build" --prefix /usr/local >/dev/null
prefix=$dest/usr/local
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

got=$("$prefix/bin/gyrovane" --version) || fail "the installed program did not run"
[[ $got == "gyrovane $version" ]] || fail "--version printed '$got', not 'gyrovane $version'"
cmp -s "$rule" "$prefix/share/gyrovane/99-gyrovane.rules" || fail "the udev rule is not installed"

page=$prefix/share/man/man1/gyrovane.1
if [[ $man == 1 ]]; then
  if [[ ! -f $page ]]; then
    fail "no man page at ${page#"$dest"}"
  else
    grep -q '^\.TH GYROVANE "1" .*"gyrovane '"$version"'"' "$page" || fail "the man page has no title line"
    for name in list info stream params record replay plot; do
      grep -q "^\.SS $name\$" "$page" || fail "the man page lacks the command $name"
    done
    grep -q 'sim\\-fault\|sim-fault' "$page" || fail "the man page lacks the stream's options"
    # Each example a line of its own, not filled into one paragraph.
    [[ $(grep -A1 '^\.SH EXAMPLES' "$page") == *$'\n.nf' ]] || fail "the man page joins its examples"
  fi
else
  echo "help2man was not found when the build was configured: the man page is not checked"
fi

completion=$prefix/share/bash-completion/completions/gyrovane
[[ -f $completion ]] || { fail "no bash completion at ${completion#"$dest"}"; exit 1; }

# What bash offers for the last word of a command line.
offers() {
  (cd "$dest" && bash -c 'source "$1"; shift
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _gyrovane 2>/dev/null
    ((${#COMPREPLY[@]} == 0)) || printf "%s\n" "${COMPREPLY[@]}"' _ "$completion" "$@" | sort | tr '\n' ' ')
}
mkdir "$dest/runs" && touch "$dest/runs/a.capture" "$dest/runs/b.csv"

check() {  # expected offers (sorted, space-separated) | the words typed
  local want=$1
  shift
  local have
  have=$(offers "$@")
  [[ $have == "$want" ]] || fail "gyrovane ${*:2} -> '$have', expected '$want'"
}
check "stream " gyrovane str
check "record replay " gyrovane help re
check "--count " gyrovane stream --cou
check "auto d2xx serial " gyrovane stream --backend ""
check "G1 G10 G16 " gyrovane record x.capture --gain G1
check "I1 I10 I100 I166 " gyrovane stream --rate I1
check "csv jsonl mcap " gyrovane replay run.capture --format ""
check "lz4 none zstd " gyrovane convert run.capture --compression ""
check "runs/a.capture runs/b.csv " gyrovane replay runs/
check "runs/a.capture runs/b.csv " gyrovane stream -o runs/
check "" gyrovane stream --duration ""
check "--verbose " gyrovane info --verb
check "about allan " gyrovane a
check "--help --version " gyrovane --
[[ " $(offers gyrovane "")" == *" list "*" stream "* ]] || fail "gyrovane <tab> offers no commands"

((failures == 0)) || exit 1
echo "installed and checked under $dest"
