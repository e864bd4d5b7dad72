#!/usr/bin/env bash
# Makes a fresh Debian 12 or 13 machine ready to build and test:
# Debian packages (installed as root, else listed), then .venv with Python 3.12.
# Usage: scripts/bootstrap.sh [--bench] [--fuzz]
#   --bench adds the benchmark peers, --fuzz clang with libFuzzer and its sanitizer runtimes
set -euo pipefail
cd "$(dirname "$0")/.."

want_bench=0 want_fuzz=0
for arg in "$@"; do
  case "$arg" in
    --bench) want_bench=1 ;;
    --fuzz) want_fuzz=1 ;;
    *) echo "bootstrap: unknown option $arg" >&2; exit 2 ;;
  esac
done

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
candidate() { apt-cache policy "$1" 2>/dev/null | awk '/Candidate:/ {print $2}'; }

# Boost >= 1.81 for unordered_flat_map: Debian 12 ships it as libboost1.81-dev.
boost_pkg() {
  if installed libboost1.81-dev; then echo libboost1.81-dev; return; fi
  local v; v=$(dpkg-query -W -f='${Version}' libboost-dev 2>/dev/null || true)
  if [ -n "$v" ] && dpkg --compare-versions "$v" ge 1.81; then echo libboost-dev; return; fi
  local c; c=$(candidate libboost1.81-dev)
  if [ -n "$c" ] && [ "$c" != "(none)" ]; then echo libboost1.81-dev; else echo libboost-dev; fi
}

# OpenMPI: the tests run the partitioned road under mpirun; mpi4py (in .venv) needs the library.
packages=(g++ make cmake libcli11-dev libgtest-dev libssl-dev pkg-config ninja-build
          openmpi-bin libopenmpi-dev)
if [ "$want_bench" = 1 ]; then
  packages+=(libbenchmark-dev hyperfine admesh assimp-utils time libp4est-dev)
fi
# libFuzzer needs clang 19 or newer here: older clang lacks std::expected with
# libstdc++. Debian 12 (bookworm-updates) and 13 both offer clang-19.
if [ "$want_fuzz" = 1 ]; then
  packages+=(clang-19 libclang-rt-19-dev llvm-19)
fi

updated=0
ensure_packages() {
  local missing=()
  for p in "$@"; do installed "$p" || missing+=("$p"); done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "bootstrap: missing Debian packages; install them with:" >&2
    echo "  sudo apt-get install ${missing[*]}" >&2
    exit 1
  fi
  if [ "$updated" = 0 ]; then
    apt-get update -qq
    updated=1
  fi
  echo "bootstrap: apt-get install ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
}
# cmake from pip or elsewhere on PATH is fine when it is new enough.
if command -v cmake >/dev/null && cmake --version | awk 'NR==1 {split($3,v,"."); exit !(v[1]>3 || (v[1]==3 && v[2]>=24))}'; then
  packages=("${packages[@]/cmake}")
fi
filtered=(); for p in "${packages[@]}"; do [ -n "$p" ] && filtered+=("$p"); done
if [ "$(id -u)" -eq 0 ] && [ "$updated" = 0 ] && [ -z "$(candidate libcli11-dev)" ]; then
  apt-get update -qq; updated=1
fi
ensure_packages "${filtered[@]}" "$(boost_pkg)"

find_python() {
  if python3.12 -c 'import sys; assert sys.version_info[:2] == (3, 12)' 2>/dev/null; then
    command -v python3.12; return
  fi
  local root; root=$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")
  for p in "$root"/versions/3.12*/bin/python3.12 /usr/local/bin/python3.12 /usr/bin/python3.12; do
    [ -x "$p" ] && { echo "$p"; return; }
  done
  echo "bootstrap: Python 3.12 not found (tried python3.12 and pyenv versions 3.12*)" >&2
  exit 1
}

stamp=.venv/.requirements-stamp
if [ ! -x .venv/bin/python ] || ! cmp -s requirements-dev.txt "$stamp"; then
  py=$(find_python)
  echo "bootstrap: making .venv with $py"
  "$py" -m venv .venv
  .venv/bin/python -m pip install -q --upgrade pip
  .venv/bin/python -m pip install -q -r requirements-dev.txt
  cp requirements-dev.txt "$stamp"
fi
