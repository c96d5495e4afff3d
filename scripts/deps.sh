#!/usr/bin/env bash
# Makes sure the tools named as arguments (commands) are there. As root on Debian it installs
# the packages that bring the missing ones; otherwise it says what to install and fails.
set -euo pipefail

declare -A package_of=(
  [cmake]=cmake [g++]=g++ [ninja]=ninja-build [python3]=python3 [zip]=zip [unzip]=unzip
  [zipinfo]=unzip [zipnote]=zip [7z]=p7zip-full [strace]=strace [groff]=groff-base
  [clang++]=clang [dpkg-deb]=dpkg [cpack]=cmake
  [x86_64-w64-mingw32-g++-posix]=g++-mingw-w64-x86-64-posix [wine]=wine
  [7zz]=7zip [pkg-config]=pkg-config
)
# Libraries that have no command of their own: header to look for, package that brings it.
declare -A header_of=(
  [gtest]=/usr/include/gtest/gtest.h [gmock]=/usr/include/gmock/gmock.h
  [fuzzer]=/usr/lib/llvm-14/lib/clang/14.0.6/lib/linux/libclang_rt.fuzzer-x86_64.a
  [libzip]=/usr/include/zip.h
)
declare -A library_package=([gtest]=libgtest-dev [gmock]=libgmock-dev [fuzzer]=libclang-rt-14-dev
  [libzip]=libzip-dev)

missing=()
for need in "$@"; do
  if [[ -n "${header_of[$need]:-}" ]]; then
    [[ -e "${header_of[$need]}" ]] || missing+=("${library_package[$need]}")
  elif ! command -v "$need" >/dev/null 2>&1; then
    missing+=("${package_of[$need]:-$need}")
  fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

if [[ $(id -u) -eq 0 ]] && command -v apt-get >/dev/null 2>&1; then
  echo "Installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  # The package lists may be stale or missing on a fresh machine.
  apt-get update -qq >/dev/null 2>&1 || apt-get update
  apt-get install -y -qq "${missing[@]}" >/dev/null ||
    apt-get install -y "${missing[@]}"
else
  echo "Missing tools. Install these packages (Debian/Ubuntu names): ${missing[*]}" >&2
  echo "  sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
