// SPDX-License-Identifier: GPL-2.0-or-later
// The configuration's values as JSON, for --print-config: each key by its name, numbers as
// numbers, Y/N as true/false, lists as arrays. The site's scripts take talvex's values
// from here instead of reading the file by rules of their own.
#pragma once

#include <string>

#include "core/config.h"

// Secrets are never shown: MQTT_PASSWORD is "(hidden)" when set, the dashboard's token absent.
std::string config_json(const config &c);
