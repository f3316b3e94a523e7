#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# Runs a test program in a private network namespace whose loopback holds the IPv6
# addresses the IPv6 tests give the engine and each fake system (XRF and DCS use the same
# port on both sides, so each needs an address of its own). Inside, TALVEX_PRIVATE_NETNS
# is set: a test may then change the namespace's links and routes, which are its own. Where
# no namespace can be made (not root, no unshare or ip), the program runs as it is and its
# tests skip.
ADDRS="1 11 12 13 14 15 21 22"
if [ "$(id -u)" = 0 ] && command -v unshare >/dev/null 2>&1 && command -v ip >/dev/null 2>&1 &&
    unshare -n true 2>/dev/null; then
    exec unshare -n sh -c '
        ip link set lo up || exit 1
        for a in '"$ADDRS"'; do ip -6 addr add "fd00:7a1::$a/128" dev lo nodad || exit 1; done
        TALVEX_PRIVATE_NETNS=1 exec "$@"' in_netns "$@"
fi
echo "in_netns.sh: no private network namespace here (root, unshare and ip are needed); the IPv6 tests skip" >&2
exec "$@"
