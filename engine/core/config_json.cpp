// SPDX-License-Identifier: GPL-2.0-or-later
#include "core/config_json.h"

#include <nlohmann/json.hpp>

#include "core/text.h"

namespace {

// A callsign as the file wrote it: without the blanks that pad it to 8.
std::string call_text(const std::string &call) { return std::string(trim_blanks(call)); }

}  // namespace

// Sets the keys one by one in an ordered_json, which prints them in the order they are set here
// rather than by name, and returns the text indented by two with a closing newline. Scripts look
// the values up by these names, so renaming a key here breaks them.
std::string config_json(const config &c) {
    nlohmann::ordered_json j;
    j["LOGIN_CALL"] = call_text(c.LOGIN_CALL);
    j["ONLY_ADMIN_LOGIN"] = c.ONLY_ADMIN_LOGIN;
    j["ONLY_LINK_UNLINK"] = c.ONLY_LINK_UNLINK;
    // Made an array before the loop, so that an empty list prints as [] instead of the key being
    // absent.
    j["ADMIN"] = nlohmann::json::array();
    for (const std::string &call : c.admin) j["ADMIN"].push_back(call_text(call));
    j["LINK_UNLINK_USER"] = nlohmann::json::array();
    for (const std::string &call : c.link_unlink_user) j["LINK_UNLINK_USER"].push_back(call_text(call));
    j["OWNER"] = call_text(c.OWNER);
    j["RMT_XRF_PORT"] = c.RMT_XRF_PORT;
    j["RMT_REF_PORT"] = c.RMT_REF_PORT;
    j["MY_TALVEX_IP"] = peer_host(c.MY_TALVEX_IP);
    j["MY_TALVEX_PORT"] = c.MY_TALVEX_PORT;
    j["TO_G2_EXTERNAL_IP"] = peer_host(c.TO_G2_EXTERNAL_IP);
    j["TO_G2_EXTERNAL_PORT"] = c.TO_G2_EXTERNAL_PORT;
    j["QSO_DETAILS"] = c.QSO_DETAILS;
    j["GWYS"] = c.GWYS;
    j["STATUS_FILE"] = c.STATUS_FILE;
    j["DELAY_BETWEEN"] = c.DELAY_BETWEEN;
    j["RPTR_ACK"] = c.RPTR_ACK;
    j["ANNOUNCE"] = c.ANNOUNCE;
    j["ANNOUNCE_DIR"] = c.ANNOUNCE_DIR;
    j["SHELL_BIN"] = c.SHELL_BIN;
    j["DELAY_BEFORE"] = c.DELAY_BEFORE;
    j["LINK_AT_STARTUP"] = link_target_text(c.LINK_AT_STARTUP);
    j["MAX_DONGLES"] = c.MAX_DONGLES;
    j["HOME_A"] = link_target_text(c.HOME_A);
    j["HOME_B"] = link_target_text(c.HOME_B);
    j["HOME_C"] = link_target_text(c.HOME_C);
    j["RELINK_SECONDS"] = c.RELINK_SECONDS;
    j["STATUS_JSON"] = c.STATUS_JSON;
    j["DASHBOARD"] = c.DASHBOARD.text();
    // The path only: the token in that file is not read here.
    j["DASHBOARD_TOKEN_FILE"] = c.DASHBOARD_TOKEN_FILE;
    j["CONTROL_SOCKET"] = c.CONTROL_SOCKET;
    j["RMT_DCS_PORT"] = c.RMT_DCS_PORT;
    j["ECHO"] = c.ECHO;
    j["MY_TALVEX_IP6"] = peer_host(c.MY_TALVEX_IP6);  // "" when not set
    j["PREFER_IPV6"] = c.PREFER_IPV6;
    j["MAX_DONGLES_PER_PREFIX"] = c.MAX_DONGLES_PER_PREFIX;
    j["MQTT_HOST"] = c.MQTT_HOST;
    j["MQTT_PORT"] = c.MQTT_PORT;
    j["MQTT_TOPIC"] = c.MQTT_TOPIC;
    j["MQTT_USERNAME"] = c.MQTT_USERNAME;
    // An unset password stays "", so a reader can still tell whether one is configured.
    j["MQTT_PASSWORD"] = c.MQTT_PASSWORD[0] ? "(hidden)" : "";
    j["MQTT_CAFILE"] = c.MQTT_CAFILE;
    j["ACCESS_LIST"] = c.ACCESS_LIST;
    j["ANNOUNCE_TIME"] = nlohmann::json::array();
    // Bit m stands for minute m: a mask with bits 0 and 30 set prints as [0, 30]. The one must be
    // 64 bits wide, since minutes go up to 59 and would overflow an int shift.
    for (int minute = 0; minute < 60; ++minute)
        if (c.ANNOUNCE_TIME & (uint64_t{1} << minute)) j["ANNOUNCE_TIME"].push_back(minute);
    j["AIR_BUFFER_MS"] = c.AIR_BUFFER_MS;
    // Bytes of a path that are not UTF-8 are shown, not a reason to fail.
    return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}
