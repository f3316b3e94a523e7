#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Installs the Debian 12 packages talvex needs. By default only what a plain build
# (cmake -S . -B build && cmake --build build), its packages and running the programs
# need; --tests adds the test kit: a browser, a display, an MQTT broker, the fuzzing
# compiler, the packaging checks. The default starts no daemon.
set -euo pipefail

usage() {
    cat <<'EOF'
Usage: bash tools/install-deps.sh [--tests]

Installs with apt-get (through sudo when not root) the Debian 12 packages talvex needs:
  (default)  building (the programs, the manual pages, the tests and benchmarks a plain
             build compiles), building the Debian packages, and running the programs
  --tests    in addition the test kit that ctest and .ci/run use: clang and its
             sanitizer runtime, Chromium, Xvfb, a mosquitto broker (which Debian starts
             as a service on port 1883), lintian and the other packaging checks
  --help     print this and exit
EOF
}

tests=no
for arg in "$@"; do
    case $arg in
    --tests) tests=yes ;;
    --help | -h) usage; exit 0 ;;
    *) echo "install-deps.sh: unknown argument: $arg" >&2; usage >&2; exit 1 ;;
    esac
done

# What building and running need. The plain build compiles the tests (GoogleTest), the
# micro benchmark (Google Benchmark) and the manual pages (scdoc); cpack needs dpkg-dev
# and file for the packages; talvex-update-hosts runs on python3 with the system's
# certificates.
packages=(
    build-essential cmake pkg-config
    libwxgtk3.2-dev libc-ares-dev nlohmann-json3-dev libcpp-httplib-dev
    libsystemd-dev libmosquitto-dev
    libgtest-dev libbenchmark-dev
    scdoc man-db
    dpkg-dev file
    python3 ca-certificates
)
# What the tests, the fuzz targets and the packaging checks use besides.
test_packages=(
    libgmock-dev
    clang libclang-rt-14-dev
    chromium xvfb xauth xdotool imagemagick
    faketime
    mosquitto mosquitto-clients curl
    lintian fakeroot systemd duktape-dev
    iproute2 util-linux procps
)
if [ "$tests" = yes ]; then packages+=("${test_packages[@]}"); fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
$SUDO apt-get update
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${packages[@]}"
