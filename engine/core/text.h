// SPDX-License-Identifier: GPL-2.0-or-later
// The rules for the text files of the site (talvex's configuration, the gateway and access
// lists, the watchdog's settings, g2sim's --config): lines, comments, words, numbers and
// callsigns, taken the same way by every program that reads them. No state of any program.
#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Cuts a comment off a line, in place: a line whose first non-blank character is '#' becomes
// empty, and a '#' after a blank ends the value there, the blanks before it with it. A '#'
// inside a value ("s3cr#t", "ann#1") belongs to the value. True when something was cut.
bool strip_comment(char *line);
// The same rule on a view: what is left of the line.
std::string_view without_comment(std::string_view line);

bool is_blank(char c);
// The line without blanks at either end.
std::string_view trim_blanks(std::string_view s);
// The words of a line, split at blanks.
std::vector<std::string_view> words_of(std::string_view line);

// The longest line a file of the site may hold; a longer one is skipped whole.
constexpr size_t TEXT_LINE_MAX = 1019;

// A line of a file: its number (from 1) and its text, without its line end.
struct text_line {
    int no = 0;
    std::string_view text;
};

// The lines of a text, counted. A UTF-8 byte-order mark before the first line is no part of
// it; a "\r" ends a line (what follows it up to the "\n" is dropped with it). A line longer
// than the limit is dropped whole, so no tail of it is ever taken for a line of its own:
// too_long is told its text ("Line N of PATH is longer than M characters, ignored").
class text_lines {
public:
    static constexpr size_t NO_LIMIT = 0;
    explicit text_lines(std::string_view text, std::string path = std::string(), size_t longest = NO_LIMIT)
        : text_(text), path_(std::move(path)), longest_(longest) {}
    // The next line that fits; false at the end of the text.
    bool next(text_line &out);
    int dropped() const { return dropped_; }
    // The number of the line read last.
    int line_no() const { return line_no_; }
    // Whether the text began with a byte-order mark (skipped): readers name it, as an
    // editor shows nothing of it.
    bool byte_order_mark() const { return text_.substr(0, 3) == BYTE_ORDER_MARK; }
    static constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";
    std::function<void(const std::string &)> too_long;

private:
    std::string_view text_;
    std::string path_;
    size_t longest_;
    size_t at_ = 0;
    int line_no_ = 0;
    int dropped_ = 0;
};

// KEY=value: the key as written before the first '=', the value after it; false without '='.
bool split_key_value(std::string_view line, std::string_view &key, std::string_view &value);

// The KEY=value lines of a settings file, in order, comments cut off, lines without '=' and
// lines too long (silently) passed over. For the programs beside talvex that take a few keys
// of a file by talvex's rules; talvex's own reader says what it passes over.
struct key_value {
    int line_no;
    std::string key, value;
};
std::vector<key_value> key_value_lines(std::string_view text);

// A whole decimal number, an optional sign and digits only, nothing before or after.
enum class number_fault { none, not_a_number, out_of_range };
number_fault whole_number(std::string_view s, long lo, long hi, long &out);

// A callsign as the site keeps it: upper case, blank-padded to 8 characters; false (out
// untouched) when s is longer than 8.
bool callsign8(std::string_view s, char out[9]);

// Reads a whole file into text; false with errno set when it cannot be read (a directory
// counts as a file that cannot be opened, EISDIR), or when it is longer than most (EFBIG).
bool read_text_file(const char *path, std::string &text, size_t most = static_cast<size_t>(64) << 20);
// The rest of an open file; false when a read failed (text then holds what was read).
bool read_text_stream(std::FILE *f, std::string &text);
