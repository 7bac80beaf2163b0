#!/usr/bin/env bash
# Installs what a make target needs when it is missing: with apt-get when run as root, otherwise
# it prints the one command that would. Usage: tools/ensure-deps.sh [GROUP...]
#   (always)  the compilers, CMake, GoogleTest, nlohmann-json, libmicrohttpd (tarnix web) and
#             cpp-httplib (the tests' HTTP client): make build, demo
#   test      the tests' tools: clang, the Python package's tests, Chromium, Node.js and npm
#   bench     Google Benchmark
#   fuzz      clang with libFuzzer
#   web       the web page's npm packages (the chart library, the browser tests' driver)
set -euo pipefail

wanted=" $* "
wants() { [[ $wanted == *" $1 "* ]]; }

packages=()
need() { # need <package> <test command...>
  local package=$1
  shift
  "$@" >/dev/null 2>&1 || packages+=("$package")
}
header() { [ -e "$1" ]; }

need cmake command -v cmake
need g++ command -v g++
need make command -v make
need pkg-config command -v pkg-config
need clang-format command -v clang-format
need libgtest-dev header /usr/include/gtest/gtest.h
need libgmock-dev header /usr/include/gmock/gmock.h
need nlohmann-json3-dev header /usr/include/nlohmann/json.hpp
need libmicrohttpd-dev header /usr/include/microhttpd.h
need libcpp-httplib-dev header /usr/include/httplib.h
if wants test || wants fuzz; then
  need clang command -v clang++
fi
if wants bench; then
  need libbenchmark-dev header /usr/include/benchmark/benchmark.h
fi
if wants test; then
  # The Python package's tests, its offline install into a virtual environment, the check of
  # its type hints and the plot example, all with Debian's interpreter.
  need python3 header /usr/bin/python3
  need python3-pytest /usr/bin/python3 -c 'import pytest'
  need python3-matplotlib /usr/bin/python3 -c 'import matplotlib'
  need python3-venv /usr/bin/python3 -c 'import ensurepip, venv'
  need python3-setuptools /usr/bin/python3 -c 'import setuptools'
  need python3-wheel /usr/bin/python3 -c 'import wheel'
  need mypy /usr/bin/python3 -m mypy --version
  # The browser the web page's tests run.
  need chromium command -v chromium
fi
if wants test || wants web; then
  need nodejs command -v node
  need npm command -v npm
fi

if [ ${#packages[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "installing: ${packages[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq "${packages[@]}"
  else
    echo "missing build dependencies; install them with:" >&2
    echo "  sudo apt-get install -y ${packages[*]}" >&2
    exit 1
  fi
fi

# The page's chart library and the browser tests' driver, at the versions package-lock.json
# pins, into programs/web/node_modules; again only when the lock file changed. No install
# scripts run, so nothing is downloaded besides the packages themselves.
web="$(dirname "$0")/../programs/web"
if (wants test || wants web) && ! cmp -s "$web/package-lock.json" "$web/node_modules/.tarnix-installed-lock"; then
  echo "installing the web page's npm packages (npm ci in programs/web)"
  (cd "$web" && npm ci --prefer-offline --ignore-scripts --no-audit --no-fund --loglevel=error)
  cp "$web/package-lock.json" "$web/node_modules/.tarnix-installed-lock"
fi
