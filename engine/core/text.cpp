// SPDX-License-Identifier: GPL-2.0-or-later
#include "core/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The result is a prefix of line, so strip_comment can take its size as the cut position. In "A=b
// # c" the '#' is at 5, the two blanks before it go too, and "A=b" with size 3 remains. A line
// without a comment comes back whole, trailing blanks included.
std::string_view without_comment(std::string_view line) {
    size_t i = 0;
    while (i < line.size() && is_blank(line[i])) ++i;
    if (i < line.size() && line[i] == '#') return line.substr(0, 0);
    for (size_t j = i + 1; j < line.size(); ++j) {
        if (line[j] != '#' || !is_blank(line[j - 1])) continue;
        // The blanks that set the comment apart are no part of the value either.
        size_t end = j;
        while (end > 0 && is_blank(line[end - 1])) --end;
        return line.substr(0, end);
    }
    return line;
}

bool strip_comment(char *line) {
    const size_t n = std::strlen(line);
    const size_t kept = without_comment(std::string_view(line, n)).size();
    if (kept == n) return false;
    line[kept] = '\0';
    return true;
}

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

// The words are views into the caller's buffer, which must outlive them.
std::vector<std::string_view> words_of(std::string_view line) {
    std::vector<std::string_view> w;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_blank(line[i])) ++i;
        const size_t start = i;
        while (i < line.size() && !is_blank(line[i])) ++i;
        // Trailing blanks leave an empty run at the end, which is no word: "a b " gives two.
        if (i > start) w.push_back(line.substr(start, i - start));
    }
    return w;
}

bool text_lines::next(text_line &out) {
    // Once a line has been taken at_ is at least 1, so the mark is skipped just at the start of
    // the text.
    if (at_ == 0 && byte_order_mark()) at_ = 3;
    while (at_ < text_.size()) {
        size_t end = text_.find('\n', at_);
        if (end == std::string_view::npos) end = text_.size();
        std::string_view line = text_.substr(at_, end - at_);
        // A last line without "\n" puts at_ beyond the size and a final "\n" puts it exactly
        // there, so neither yields an extra empty line.
        at_ = end + 1;
        ++line_no_;
        if (longest_ != NO_LIMIT && line.size() > longest_) {
            ++dropped_;
            if (too_long)
                too_long("Line " + std::to_string(line_no_) + " of " + path_ + " is longer than " +
                         std::to_string(longest_) + " characters, ignored\n");
            continue;
        }
        const size_t cr = line.find('\r');
        if (cr != std::string_view::npos) line = line.substr(0, cr);
        out = {line_no_, line};
        return true;
    }
    return false;
}

// Nothing is trimmed, and later '=' stay in the value: "A =b=c" gives "A " and "b=c". Without '='
// key and value keep what they held.
bool split_key_value(std::string_view line, std::string_view &key, std::string_view &value) {
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return false;
    key = line.substr(0, eq);
    value = line.substr(eq + 1);
    return true;
}

std::vector<key_value> key_value_lines(std::string_view text) {
    std::vector<key_value> out;
    text_lines lines(text, std::string(), TEXT_LINE_MAX);
    text_line l;
    std::string_view k, v;
    while (lines.next(l))
        if (split_key_value(without_comment(l.text), k, v)) out.push_back({l.no, std::string(k), std::string(v)});
    return out;
}

number_fault whole_number(std::string_view s, long lo, long hi, long &out) {
    // 1 when a sign leads, else 0, so a lone "+" fails the next check just as an empty text does.
    const size_t digits = !s.empty() && (s[0] == '+' || s[0] == '-');
    if (s.size() == digits) return number_fault::not_a_number;
    for (size_t i = digits; i < s.size(); ++i)
        if (!isdigit(static_cast<unsigned char>(s[i]))) return number_fault::not_a_number;
    const std::string text(s);
    // strtol sets errno on overflow but does not reset it on success. Without the ERANGE test a
    // clamped value could pass when hi is LONG_MAX.
    errno = 0;
    const long n = std::strtol(text.c_str(), nullptr, 10);
    if (errno == ERANGE || n < lo || n > hi) return number_fault::out_of_range;
    out = n;
    return number_fault::none;
}

bool callsign8(std::string_view s, char out[9]) {
    if (s.size() > 8) return false;
    std::memset(out, ' ', 8);
    out[8] = '\0';
    for (size_t i = 0; i < s.size(); ++i) out[i] = static_cast<char>(toupper(static_cast<unsigned char>(s[i])));
    return true;
}

bool read_text_file(const char *path, std::string &text, size_t most) {
    // Not blocking on a FIFO someone put there.
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st;
    // Opening a directory for reading can succeed, so it is caught here; errno is set after close,
    // which could change it.
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        close(fd);
        errno = EISDIR;
        return false;
    }
    text.clear();
    char buf[8192];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            close(fd);
            errno = err;
            return false;
        }
        if (n == 0) break;
        // Checked before the append, so text never grows beyond most; a file of exactly most bytes
        // still passes.
        if (text.size() + static_cast<size_t>(n) > most) {
            close(fd);
            errno = EFBIG;
            return false;
        }
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return true;
}

bool read_text_stream(std::FILE *f, std::string &text) {
    text.clear();
    char buf[8192];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    // fread gives 0 both at the end and on an error; the stream's error flag tells them apart.
    return !std::ferror(f);
}
