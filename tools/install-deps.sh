#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Installs the Debian 12 or 13 packages talvex needs. By default only what a plain build
# (cmake -S . -B build && cmake --build build), its packages and running the programs
# need; --headless leaves out the window toolkit; --tests adds the test kit: a browser, a
# display, an MQTT broker, the fuzzing compiler, the packaging checks; --arch adds what a
# cross build for arm64 or armhf and running it under emulation need. The default starts
# no daemon.
set -euo pipefail

usage() {
    cat <<'EOF'
Usage: bash tools/install-deps.sh [--headless] [--tests] [--arch ARCH]...

Installs with apt-get (through sudo when not root) the Debian 12 or 13 packages talvex needs:
  (default)    building (the programs, the manual pages, the tests and benchmarks a plain
               build compiles), building the Debian packages, and running the programs
  --headless   all of that but the window toolkit (wxWidgets GTK): what a console-only
               site needs; the build then leaves the window programs out by itself
  --tests      in addition the test kit that ctest and .ci/run use: clang and its
               sanitizer runtime, Chromium, Xvfb, a mosquitto broker (which Debian starts
               as a service on port 1883), lintian and the other packaging checks
  --arch ARCH  (arm64 or armhf; may be given twice) in addition the cross compiler and
               ARCH's libraries for a build with -DCMAKE_TOOLCHAIN_FILE=cmake/ARCH.cmake,
               and qemu-user with binfmt-support to run its programs and tests here
  --help       print this and exit
EOF
}

tests=no
headless=no
arches=()
while [ $# -gt 0 ]; do
    case $1 in
    --tests) tests=yes ;;
    --headless) headless=yes ;;
    --arch)
        case ${2:-} in
        arm64 | armhf) arches+=("$2"); shift ;;
        *) echo "install-deps.sh: --arch takes arm64 or armhf" >&2; usage >&2; exit 1 ;;
        esac ;;
    --help | -h) usage; exit 0 ;;
    *) echo "install-deps.sh: unknown argument: $1" >&2; usage >&2; exit 1 ;;
    esac
    shift
done

# What building and running need. The plain build compiles the tests (GoogleTest), the
# micro benchmark (Google Benchmark) and the manual pages (scdoc); cpack needs dpkg-dev
# and file for the packages; talvex-update-hosts runs on python3 with the system's
# certificates.
packages=(
    build-essential cmake pkg-config
    nlohmann-json3-dev
    scdoc man-db
    dpkg-dev file
    python3 ca-certificates
)
# The libraries a build links: for this machine, and for each --arch as well.
libraries=(
    libc-ares-dev libcpp-httplib-dev libsystemd-dev libmosquitto-dev
    libgtest-dev libbenchmark-dev
)
if [ "$headless" = no ]; then libraries+=(libwxgtk3.2-dev); fi
# What the tests, the fuzz targets and the packaging checks use besides.
test_packages=(
    clang libclang-rt-dev
    chromium xvfb xauth xdotool imagemagick
    faketime
    mosquitto mosquitto-clients curl
    lintian fakeroot systemd duktape-dev
    iproute2 util-linux procps
)
# ... and the libraries they link or preload.
test_libraries=(libgmock-dev libfaketime)
if [ "$tests" = yes ]; then
    packages+=("${test_packages[@]}")
    libraries+=("${test_libraries[@]}")
fi
packages+=("${libraries[@]}")

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
for arch in "${arches[@]}"; do
    # Debian's multiarch: ARCH's libraries beside this machine's, its compiler, and qemu
    # registered with the kernel (binfmt_misc) so that ARCH's programs run as they are.
    $SUDO dpkg --add-architecture "$arch"
    packages+=("crossbuild-essential-$arch" qemu-user-static binfmt-support)
    for p in "${libraries[@]}"; do packages+=("$p:$arch"); done
done
$SUDO apt-get update
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${packages[@]}"

# Where the kernel's binfmt_misc is not mounted yet (a container, a fresh machine), qemu's
# formats were imported but not registered: mount it and register them.
qemu_format() { case $1 in arm64) echo qemu-aarch64 ;; armhf) echo qemu-arm ;; esac; }
if [ ${#arches[@]} -gt 0 ]; then
    if ! mountpoint -q /proc/sys/fs/binfmt_misc; then
        $SUDO mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
    fi
    for arch in "${arches[@]}"; do
        format=$(qemu_format "$arch")
        [ -e "/proc/sys/fs/binfmt_misc/$format" ] || $SUDO update-binfmts --enable "$format"
    done
fi
