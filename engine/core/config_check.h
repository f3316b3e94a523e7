// SPDX-License-Identifier: GPL-2.0-or-later
// What --check says beyond the file's own syntax: values that read well but cannot work as
// meant on this machine or with this gateway list.
#pragma once

#include "core/config.h"

// Logs each such value as a warning naming the key, its line and why, and returns how many.
// Call after the configuration was read (read_config) and the gateway list loaded.
int config_sense_warnings(const config &c);
