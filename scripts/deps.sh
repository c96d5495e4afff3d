#!/usr/bin/env bash
# Makes sure the tools named as arguments (commands) are there. As root on Debian it installs
# the packages that bring the missing ones; otherwise it says what to install and fails.
set -euo pipefail

# deps.sh --oracles DIR: the terminal parsers the end-to-end tests judge strict cleaning by
# (libvterm's vterm-dump, pyte for the system's python3, and @xterm/headless installed with npm
# into DIR). Each one that cannot be had is reported here and skipped by the tests; this mode
# never fails.
if [[ ${1:-} == --oracles ]]; then
  dir=${2:?usage: deps.sh --oracles DIR}
  want=()
  command -v vterm-dump >/dev/null 2>&1 || want+=(libvterm-bin)
  /usr/bin/python3 -c 'import pyte' >/dev/null 2>&1 || want+=(python3-pyte)
  command -v node >/dev/null 2>&1 || want+=(nodejs)
  command -v npm >/dev/null 2>&1 || command -v node >/dev/null 2>&1 || want+=(npm)
  if [[ ${#want[@]} -gt 0 ]]; then
    if [[ $(id -u) -eq 0 ]] && command -v apt-get >/dev/null 2>&1; then
      export DEBIAN_FRONTEND=noninteractive
      apt-get update -qq >/dev/null 2>&1 || true
      for package in "${want[@]}"; do
        apt-get install -y -qq "$package" >/dev/null 2>&1 ||
          echo "deps.sh: could not install $package; the tests that need it are skipped" >&2
      done
    else
      echo "deps.sh: terminal parsers missing (apt-get install ${want[*]}); their tests are skipped" >&2
    fi
  fi
  if [[ ! -d $dir/node_modules/@xterm/headless ]]; then
    if command -v npm >/dev/null 2>&1; then
      mkdir -p "$dir"
      (cd "$dir" && [[ -e package.json ]] || echo '{"private": true}' >"$dir/package.json")
      npm install --prefix "$dir" --no-audit --no-fund --silent @xterm/headless@6 >/dev/null 2>&1 ||
        echo "deps.sh: npm could not install @xterm/headless; its tests are skipped" >&2
    else
      echo "deps.sh: npm is missing, @xterm/headless not installed; its tests are skipped" >&2
    fi
  fi
  exit 0
fi

declare -A package_of=(
  [cmake]=cmake [g++]=g++ [ninja]=ninja-build [python3]=python3 [zip]=zip [unzip]=unzip
  [zipinfo]=unzip [zipnote]=zip [7z]=p7zip-full [strace]=strace [groff]=groff-base
  [clang++]=clang [dpkg-deb]=dpkg [cpack]=cmake [lintian]=lintian [shellcheck]=shellcheck
  [parallel]=parallel
  [x86_64-w64-mingw32-g++-posix]=g++-mingw-w64-x86-64-posix [wine]=wine
  [7zz]=7zip [pkg-config]=pkg-config [bsdtar]=libarchive-tools [unzipsfx]=unzip
  [gcovr]=gcovr [clang-format]=clang-format
)
# Libraries that have no command of their own: header to look for, package that brings it.
declare -A header_of=(
  [gtest]=/usr/include/gtest/gtest.h [gmock]=/usr/include/gmock/gmock.h
  [libzip]=/usr/include/zip.h
)
declare -A library_package=([gtest]=libgtest-dev [gmock]=libgmock-dev [libzip]=libzip-dev)
# Libraries only a compiler can find (their place and package follow its version): a function
# that succeeds when the library is there, and one that names the package to install. They are
# looked at after the commands are installed, since they need the compiler.
declare -A probe_of=([fuzzer]=fuzzer_runtime_found)
declare -A probe_package=([fuzzer]=fuzzer_runtime_package)

fuzzer_runtime_found() {
  command -v clang++ >/dev/null 2>&1 || return 1
  local lib dir found=1
  lib=$(clang++ -print-file-name="libclang_rt.fuzzer-$(uname -m).a" 2>/dev/null || true)
  [[ $lib == /* && -e $lib ]] && return 0
  # A runtime kept in a folder per target has no architecture in its name: a link tells.
  dir=$(mktemp -d)
  printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' \
    >"$dir/probe.cpp"
  clang++ -fsanitize=fuzzer -o "$dir/probe" "$dir/probe.cpp" >/dev/null 2>&1 && found=0
  rm -rf "$dir"
  return $found
}

fuzzer_runtime_package() {
  # The runtime of the installed clang's own version, else the package that follows the
  # distribution's default clang.
  local major candidate
  major=$(clang++ --version 2>/dev/null | sed -n 's/.*clang version \([0-9][0-9]*\).*/\1/p' | head -1)
  for candidate in ${major:+libclang-rt-$major-dev libclang-common-$major-dev} libclang-rt-dev; do
    if apt-cache policy "$candidate" 2>/dev/null | grep -q 'Candidate: [0-9]'; then
      echo "$candidate"
      return
    fi
  done
  echo libclang-rt-dev
}

can_install() { [[ $(id -u) -eq 0 ]] && command -v apt-get >/dev/null 2>&1; }

updated=
install() {
  if ! can_install; then
    echo "Missing tools. Install these packages (Debian/Ubuntu names): $*" >&2
    echo "  sudo apt-get install $*" >&2
    exit 1
  fi
  echo "Installing: $*" >&2
  export DEBIAN_FRONTEND=noninteractive
  # The package lists may be stale or missing on a fresh machine.
  if [[ -z $updated ]]; then
    apt-get update -qq >/dev/null 2>&1 || apt-get update
    updated=1
  fi
  apt-get install -y -qq "$@" >/dev/null || apt-get install -y "$@"
}

missing=()
probes=()
for need in "$@"; do
  if [[ -n "${probe_of[$need]:-}" ]]; then
    probes+=("$need")
  elif [[ -n "${header_of[$need]:-}" ]]; then
    [[ -e "${header_of[$need]}" ]] || missing+=("${library_package[$need]}")
  elif ! command -v "$need" >/dev/null 2>&1; then
    missing+=("${package_of[$need]:-$need}")
  fi
done
[[ ${#missing[@]} -eq 0 ]] || install "${missing[@]}"

for need in "${probes[@]}"; do
  "${probe_of[$need]}" && continue
  if can_install && [[ -z $updated ]]; then
    apt-get update -qq >/dev/null 2>&1 || apt-get update
    updated=1
  fi
  package=$("${probe_package[$need]}")
  install "$package"
  if ! "${probe_of[$need]}"; then
    echo "Installed $package, but $need is still not found" >&2
    exit 1
  fi
done
