#!/usr/bin/env bash
# Installs the Debian 12 packages talvex needs to build, run and test.
set -euo pipefail
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
$SUDO apt-get update
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends \
    build-essential cmake pkg-config \
    libwxgtk3.2-dev libgtest-dev libgmock-dev \
    libc-ares-dev nlohmann-json3-dev libcpp-httplib-dev libbenchmark-dev \
    clang libclang-rt-14-dev \
    dpkg-dev fakeroot file systemd libsystemd-dev \
    scdoc man-db lintian duktape-dev \
    python3 ca-certificates curl \
    iproute2 util-linux \
    chromium \
    xvfb xauth xdotool imagemagick procps \
    faketime \
    libmosquitto-dev mosquitto mosquitto-clients
