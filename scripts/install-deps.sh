#!/usr/bin/env bash
# Installs what the build needs from Debian's packages (help2man makes the man page; Boost's math
# gives the chi-squared quantiles of the Allan deviation's confidence intervals; toml++ reads sensor
# profiles and the daemon's configuration; nlohmann-json reads the daemon's requests; libsystemd
# tells systemd when the daemon is ready; libnats publishes to NATS JetStream and pulls back;
# expat reads back the SVG plots the tests check). With
# --all, also what every test needs (the Windows cross-compilers and Wine, clang's fuzzing
# runtime, Google Benchmark, the tools that make the emulated 32-bit Windows root: debootstrap and
# qemu's user-mode emulator, the Python package's build and tests: pybind11, NumPy, pytest, pandas
# for its benchmark, Chromium for the live view's browser tests, and systemd's systemd-analyze,
# which checks the daemon's unit file, and nats-server, which the fleet's tests start). With
# --python, only what building and using the Python package needs (Debian's Python with its venv
# module, pybind11, NumPy, g++ and the fmt headers), none of the rest. Node.js and npm install the live view's page pieces from the npm registry, as
# web/package-lock.json pins them: the plot library always (but with --python); with --all the
# browser tests' driver and the MCAP reader that reads the files MCAP's tests write. Then checks
# that every program the build and the tests run is there under the name its package gives it, so
# a missing one fails here, naming its package, rather than half-way through a build.
set -euo pipefail

mode=${1:-}
case "$mode" in
  "" | --all | --python) ;;
  *)
    echo "usage: bash scripts/install-deps.sh [--all | --python]" >&2
    exit 2
    ;;
esac

core=(cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libcli11-dev libfmt-dev help2man
      libcpp-httplib-dev libzstd-dev liblz4-dev zlib1g-dev libboost-dev libtomlplusplus-dev
      libexpat1-dev nlohmann-json3-dev libsystemd-dev libnats-dev)
# Node.js and npm, unless a Node.js that brings its own npm is installed already (Debian's npm
# package cannot be installed beside one).
command -v node >/dev/null || core+=(nodejs)
command -v npm >/dev/null || core+=(npm)
extra=(libbenchmark-dev clang libclang-rt-14-dev
       g++-mingw-w64-x86-64 g++-mingw-w64-i686 mingw-w64-tools binutils-mingw-w64-x86-64
       libwine-dev wine64 wine python3 debootstrap qemu-user-static
       python3-dev python3-venv python3-pip python3-setuptools python3-pybind11 pybind11-dev
       python3-numpy python3-pytest python3-pandas chromium systemd nats-server)

# program:package, for every program a script, a CMake file or a test starts by name.
core_programs=(cmake:cmake ctest:cmake ninja:ninja-build g++:g++ pkg-config:pkg-config
               help2man:help2man node:nodejs npm:npm)
extra_programs=(clang:clang clang++:clang
                x86_64-w64-mingw32-g++:g++-mingw-w64-x86-64
                x86_64-w64-mingw32-windres:binutils-mingw-w64-x86-64
                x86_64-w64-mingw32-objdump:binutils-mingw-w64-x86-64
                i686-w64-mingw32-g++:g++-mingw-w64-i686
                x86_64-w64-mingw32-widl:mingw-w64-tools i686-w64-mingw32-widl:mingw-w64-tools
                wine:wine wineserver:wine winepath:wine64 python3:python3
                debootstrap:debootstrap qemu-i386-static:qemu-user-static
                pybind11-config:python3-pybind11 pytest-3:python3-pytest chromium:chromium
                systemd-analyze:systemd nats-server:nats-server)

# The Python package's extension is compiled by setuptools from the project's C++ sources with
# g++, fmt as headers only, Boost's headers (the Allan deviation's confidence intervals) and
# toml++ (sensor profiles), and libnats with nlohmann's JSON, found through pkg-config, for
# gyrovane.pull (without them the package builds and pull says what is missing);
# scripts/python-venv.sh installs it into a virtual environment that sees these packages.
python=(g++ libfmt-dev libboost-dev libtomlplusplus-dev python3 python3-dev python3-venv
        python3-setuptools python3-pybind11 pybind11-dev python3-numpy libnats-dev
        nlohmann-json3-dev pkg-config)
python_programs=(g++:g++ python3:python3 pybind11-config:python3-pybind11)

case "$mode" in
  --python)
    want=("${python[@]}")
    programs=("${python_programs[@]}")
    ;;
  --all)
    want=("${core[@]}" "${extra[@]}")
    programs=("${core_programs[@]}" "${extra_programs[@]}")
    ;;
  *)
    want=("${core[@]}")
    programs=("${core_programs[@]}")
    ;;
esac

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [[ $(id -u) -ne 0 ]] && sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Debian's own programs, not whatever comes first on a developer's PATH.
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
absent=()
for entry in "${programs[@]}"; do
  command -v "${entry%%:*}" >/dev/null || absent+=("${entry%%:*} (package ${entry#*:})")
done
if ((${#absent[@]})); then
  printf 'install-deps: not found after installing: %s\n' "${absent[@]}" >&2
  exit 1
fi
python_modules=""
[[ $mode == --all ]] && python_modules="numpy, pandas, pybind11, pytest, setuptools, venv"
[[ $mode == --python ]] && python_modules="numpy, pybind11, setuptools, venv, ensurepip"
if [[ -n $python_modules ]]; then
  /usr/bin/python3 -c "import $python_modules" || {
    echo "install-deps: Debian's Python cannot import a module the Python package needs" >&2
    exit 1
  }
fi
[[ $mode == --python ]] && exit 0

# The live view's page pieces from the npm registry, when they are missing or the lock file is
# newer than what was installed from it: without the browser tests' driver unless --all.
web="$(cd "$(dirname "$0")/.." && pwd)/web"
installed="$web/node_modules/.package-lock.json"
need=("$web/node_modules/uplot")
npm_args=(--omit=dev)
if [[ $mode == --all ]]; then
  need=("$web/node_modules/playwright-core" "$web/node_modules/@mcap/core")
  npm_args=()
fi
lacking=0
for n in "${need[@]}"; do [[ -e "$n" ]] || lacking=1; done
if ((lacking)) || [[ "$web/package-lock.json" -nt "$installed" ]]; then
  # Node.js trusts only the certificates built into it; behind a proxy whose authority is in the
  # system's store (as apt, git and curl use it), npm would refuse the registry. Trust both.
  system_cas=/etc/ssl/certs/ca-certificates.crt
  if [[ -z "${NODE_EXTRA_CA_CERTS:-}" && -r "$system_cas" ]]; then
    export NODE_EXTRA_CA_CERTS="$system_cas"
  fi
  (cd "$web" && npm ci --no-audit --no-fund "${npm_args[@]}")
fi
