// The configuration file: the 23 required keys, each once, and the optional ones.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

// Opens a text file for reading. A directory counts as a file that cannot be
// opened: on Linux fopen() accepts one and only the reads fail.
FILE *open_text_file(const char *path);

// Reads a text file line by line, counting lines. A line that does not fit is read, reported
// and dropped whole, so no tail of it is ever taken for a line of its own; a "\r" ends a line.
struct text_lines {
    text_lines(FILE *file, const char *file_path) : f(file), path(file_path) {}
    FILE *f;
    const char *path;
    int line_no = 0;
    char line[1020];
    // The next line that fits, without its line end; false at the end of the file.
    bool next();
};

// Reads the file into the engine's configuration values; true when accepted: every required
// key given once (ADMIN and LINK_UNLINK_USER once or more), no key repeated, every value valid.
// All that is wrong is logged before the file is refused.
bool read_config(const char *path);

// The optional keys (home reflectors, re-link, machine-readable status, dashboard), which
// are not among the required ones; false for a key it does not know. A value it cannot take
// goes to refuse_config_value.
bool read_optional_key(const char *key, const char *v);

// For the readers of single values while read_config runs: logs
// "KEY value [V] on line N invalid: REASON" and refuses the file.
void refuse_config_value(const char *key, const char *v, const char *reason);

// Value kinds an optional key may share with the required ones: each takes a valid value
// into var and echoes "KEY=[value]", or refuses it as above and leaves var alone.
void config_port_value(const char *key, const char *v, int &var);      // 1 to 65535
void config_boolean_value(const char *key, const char *v, bool &var);  // Y or N

// The dashboard's "address:port": a numeric IPv4 address of this machine (not 0.0.0.0) and a
// port 1 to 65535. Null when valid (ip and port set), else what is wrong.
const char *listen_address_problem(const char *v, std::string &ip, int &port);
