// SPDX-License-Identifier: GPL-2.0-or-later
// The configuration file: the 23 required keys, each once, and the optional keys, all in
// one table of keys. The configuration is read once; afterwards it is only read (cfg()).
// What commands change while the engine runs lives in the engine's state, not here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/link_target.h"
#include "core/peer.h"

// An address and port to listen on, numeric so nothing waits on DNS.
struct listen_address {
    std::string ip;  // "127.0.0.1", or "::1" (without brackets, in its shortest form) for IPv6
    int port = 0;    // 0: none
    bool empty() const { return port == 0; }
    // "127.0.0.1:8080" or "[::1]:8080", as browsers name it in their Host; "" for none.
    std::string text() const;
};

struct config {
    char OWNER[9]{};
    char LOGIN_CALL[9]{};
    char ADMIN[9]{};             // the last ADMIN line's callsign
    char LINK_UNLINK_USER[9]{};  // the last LINK_UNLINK_USER line's callsign
    std::set<std::string> admin;             // every ADMIN line's
    std::set<std::string> link_unlink_user;  // every LINK_UNLINK_USER line's
    bool ONLY_ADMIN_LOGIN = false;
    bool ONLY_LINK_UNLINK = false;
    bool QSO_DETAILS = false;
    bool RPTR_ACK = false;
    bool ANNOUNCE = false;
    int RMT_XRF_PORT = 0;
    int RMT_REF_PORT = 0;
    peer_addr MY_TALVEX_IP;  // IPv4, port 0 (MY_TALVEX_PORT and the link ports go with it)
    int MY_TALVEX_PORT = 0;
    peer_addr TO_G2_EXTERNAL_IP;  // IPv4, port 0
    int TO_G2_EXTERNAL_PORT = 0;
    char GWYS[261]{};
    char STATUS_FILE[261]{};
    char ANNOUNCE_DIR[261]{};
    char SHELL_BIN[261]{};
    int DELAY_BETWEEN = 0;  // milliseconds between the frames of our own transmissions
    int DELAY_BEFORE = 0;   // seconds before such a transmission starts
    link_target LINK_AT_STARTUP;  // empty: no link at start-up
    int MAX_DONGLES = 0;  // negative: no limit

    // Optional keys
    // Where each module goes home to ("XRF001A"); empty: it stays where users link it.
    link_target HOME_A;
    link_target HOME_B;
    link_target HOME_C;
    int RELINK_SECONDS = 0;
    char STATUS_JSON[261]{};
    listen_address DASHBOARD;  // empty: no dashboard
    char DASHBOARD_TOKEN_FILE[261]{};
    std::string dashboard_token;  // that file's token; empty: no control from the dashboard; never logged
    char CONTROL_SOCKET[108]{};  // a Unix socket path: at most sun_path's 107 characters
    int RMT_DCS_PORT = 0;
    bool ECHO = false;
    peer_addr MY_TALVEX_IP6;  // IPv6, port 0; none (not valid()): links and dongle users over IPv4 only
    bool PREFER_IPV6 = false;
    int MAX_DONGLES_PER_PREFIX = 0;  // dongle users from one IPv6 /64
    // Publishing to an MQTT broker; no host: none.
    char MQTT_HOST[254]{};
    int MQTT_PORT = 0;
    char MQTT_TOPIC[129]{};
    char MQTT_USERNAME[129]{};
    char MQTT_PASSWORD[129]{};  // never logged
    char MQTT_CAFILE[261]{};    // TLS when set
    char ACCESS_LIST[261]{};    // who may use the site (access_list.h); empty: everyone
    uint64_t ANNOUNCE_TIME = 0;  // bit m: the time is announced at minute m of every hour; 0: never

    // By CONFIG_KEYS index: the line each key was first given on, 0 none (for --check's warnings).
    std::vector<int> given_on;
};

// The configuration in use: every key's default until a file has been read.
const config &cfg();
// Makes c the configuration in use (after reading it; tests set theirs this way).
void config_use(const config &c);
// Every key at its default, the values held before a file is read.
config config_defaults();

// One fault the reading or --check names: its severity, the file and line it is in, and why.
enum class fault_level { error, warning };
struct config_fault {
    fault_level level = fault_level::error;
    std::string file;
    int line = 0;  // 0: the file as a whole
    std::string text;
};
using config_faults = std::vector<config_fault>;
// "FILE:LINE: error: TEXT" (without the line number for a fault of the whole file).
std::string fault_text(const config_fault &f);

struct config_reader;

// One key of the file.
struct config_key {
    const char *name;
    bool required;  // among the 23 that must be given
    bool list;      // a line per callsign, all of them taken; counted once
    const char *fallback;  // the value held when the file does not give it, as the file would
    long lo, hi;           // a number's range, a text's longest length
    // Reads the value into its field; says "KEY=[value]" or refuses it (config_reader::refuse).
    void (*read)(const config_key &k, const char *v, config_reader &r);
};
// Every key, required and optional.
extern const config_key CONFIG_KEYS[];
extern const size_t CONFIG_KEY_COUNT;
// The key of that name; nullptr when there is none.
const config_key *config_key_named(const char *name);
// The line of c's file the key was first given on; 0 when it was not.
int config_line_of(const config &c, const char *key);

// Opens a text file for reading. A directory counts as a file that cannot be
// opened (errno EISDIR): on Linux fopen() accepts one and only the reads fail.
FILE *open_text_file(const char *path);
// Logs "Failed to open file PATH" and then why, in words: err as strerror says it and, for
// a permission refused, who may read the file.
void report_open_failure(const char *path, int err);

// What a key's reader works on while a file is read: the configuration it fills and what is
// said about it, in order.
struct config_reader {
    config &c;
    std::vector<std::string> &messages;
    std::vector<std::string> &problems;
    int line_no = 0;
    bool refused = false;
    bool quiet = false;  // the defaults are being set: nothing to echo
    std::vector<config_fault> *faults = nullptr;  // each fault again, typed (for --check)
    std::string path = {};
    void say(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    // Says "KEY value [V] on line N invalid: REASON" and refuses the file.
    void refuse(const char *key, const char *v, const char *reason);
    // Says what refuses the file, and refuses it.
    void problem(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    // Records a fault of line (0: the whole file) for --check.
    void fault(fault_level level, int line, const std::string &text);
    // A line passed over without refusing the file: says "line N: TEXT" and records it.
    void warning(int line, const std::string &text);
};

// What a configuration file's text comes to. Touches no state: the engine, --check and
// --print-config all read a file this way.
struct config_result {
    config c;        // what was read, on top of the configuration given to start from
    bool usable = false;  // every required key given once, no key repeated, every value valid
    // Every line the reading says, in order, each with its "\n": the values taken
    // ("KEY=[value]"), the values and lines refused, the lines skipped.
    std::vector<std::string> messages;
    std::vector<std::string> problems;  // those of the messages that refuse the file
    int warnings = 0;  // lines skipped without refusing the file (an unknown key, a line too long)
    // The problems and the warnings, each with its severity, line and reason.
    config_faults faults;
};
config_result parse_config(std::string_view text, const std::string &path, const config &start);

// Reads the file and makes what it holds the configuration in use; true when accepted: every
// required key given once (ADMIN and LINK_UNLINK_USER once or more), no key repeated, every
// value valid. All that is wrong is logged before the file is refused. A line the file does
// not get refused for but that is skipped (an unknown key, a line too long) is a warning:
// logged with its line number, and counted in *warnings.
bool read_config(const char *path, int *warnings = nullptr);

// The dashboard's "address:port": a numeric IPv4 address of this machine (not 0.0.0.0), or an
// IPv6 one in brackets (not [::]), and a port 1 to 65535. Null when valid (ip, without
// brackets, and port set), else what is wrong.
const char *listen_address_problem(const char *v, std::string &ip, int &port);

// DASHBOARD_TOKEN_FILE's token: long enough not to be guessed, short enough for one header.
constexpr size_t DASHBOARD_TOKEN_MIN = 32;
constexpr size_t DASHBOARD_TOKEN_MAX = 256;
