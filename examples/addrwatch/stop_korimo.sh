#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# Example site script: says what it would do in a file. A real site puts its own
# command here, for example: systemctl stop korimo
log=${ADDRWATCH_EXAMPLE_LOG:-run/addrwatch-example.log}
echo "$(date '+%F %T') stop korimo" >> "$log"
