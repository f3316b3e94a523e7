// SPDX-License-Identifier: GPL-2.0-or-later
#include "reports/dashboard_http.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstring>
#include <string_view>

#include "reports/dashboard.h"
#include "reports/dashboard_api.h"

namespace {

struct reply_status {
    int code;
    const char *reason;
};
constexpr reply_status OK{200, "OK"};
constexpr reply_status BAD_REQUEST{400, "Bad Request"};
constexpr reply_status UNAUTHORIZED{401, "Unauthorized"};
constexpr reply_status NOT_FOUND{404, "Not Found"};
constexpr reply_status NOT_ALLOWED{405, "Method Not Allowed"};
constexpr reply_status BODY_TOO_LARGE{413, "Content Too Large"};
constexpr reply_status MISDIRECTED{421, "Misdirected Request"};
constexpr reply_status TOO_MANY{429, "Too Many Requests"};
constexpr reply_status HEAD_TOO_LARGE{431, "Request Header Fields Too Large"};
constexpr reply_status UNAVAILABLE{503, "Service Unavailable"};

// The page shows callsigns from outside: it runs no script and loads nothing...
constexpr const char *SHOW_ONLY_POLICY = "default-src 'none'; style-src 'unsafe-inline'";
// ... but the control area's own, which talks to this dashboard alone, and the page is
// never shown inside another site's frame, where a click could be stolen.
constexpr const char *CONTROL_POLICY =
    "default-src 'none'; script-src 'self'; connect-src 'self'; style-src 'unsafe-inline'; form-action 'none'; "
    "base-uri 'none'; frame-ancestors 'none'";

// Builds a whole response. With head_only the body is left out, but Content-Length still gives its
// size, as HTTP lets a HEAD answer do. extra_header is put in as it stands, so it must be empty or
// end in its own "\r\n".
std::string answer(reply_status s, const char *type, const std::string &body, bool head_only,
                   const char *extra_header = "", const char *policy = SHOW_ONLY_POLICY) {
    std::string a = "HTTP/1.1 " + std::to_string(s.code) + " " + s.reason + "\r\n";
    a += std::string("Content-Type: ") + type + "\r\n";
    a += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    a += std::string("Content-Security-Policy: ") + policy + "\r\n";
    a += "X-Content-Type-Options: nosniff\r\n";
    a += "Cache-Control: no-store\r\n";
    a += extra_header;
    a += "Connection: close\r\n\r\n";
    if (!head_only) a += body;
    return a;
}

// The body is the reason phrase itself, such as "Not Found" and a line end.
std::string refusal(reply_status s, bool head_only, const char *extra_header = "") {
    return answer(s, "text/plain; charset=utf-8", std::string(s.reason) + "\n", head_only, extra_header);
}

// A command's answer, refused or not, in the JSON the page reads.
std::string api_answer(reply_status s, bool ok, const std::string &outcome, const std::string &text,
                       bool head_only = false, const char *extra_header = "") {
    return answer(s, "application/json", api_body(ok, outcome, text), head_only, extra_header, CONTROL_POLICY);
}

// Wraps a finished response. token_refused is set only for the 401 of command_request, so that a
// wrong token can be told from other refusals.
http_verdict now(std::string text, bool token_refused = false) {
    http_verdict v;
    v.kind = http_verdict::answer_now;
    v.text = std::move(text);
    v.token_refused = token_refused;
    return v;
}

bool is_token_char(char c) {
    return isalnum(static_cast<unsigned char>(c)) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// An empty text is no token, so a request line starting with a blank or a header line starting
// with ':' is refused.
bool is_token(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!is_token_char(c)) return false;
    return true;
}

// The casts matter: tolower is undefined for a negative char, which a byte above 127 can be.
bool same_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

// The result points into the same bytes as s; nothing is copied.
std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// "[2001:db8::1]" names the IPv6 address ip, however it is written.
bool names_ipv6(std::string_view bracketed, const std::string &ip) {
    if (bracketed.size() < 3 || bracketed.front() != '[' || bracketed.back() != ']') return false;
    // inet_pton needs a terminated string, which a view into the request is not, hence the copy.
    const std::string inside(bracketed.substr(1, bracketed.size() - 2));
    // Comparing the parsed 16 bytes makes "[::1]" and "[0:0:0:0:0:0:0:1]" the same address.
    in6_addr a{}, b{};
    return inet_pton(AF_INET6, inside.c_str(), &a) == 1 && inet_pton(AF_INET6, ip.c_str(), &b) == 1 &&
           std::memcmp(&a, &b, sizeof a) == 0;
}

// A page read through any other name could be one a stranger's site had the browser fetch
// by pointing its own name at this address.
bool host_is_ours(std::string_view host, const dashboard_origin &o) {
    const bool v6 = o.ip.find(':') != std::string::npos;
    // For "[::1]:8080" the name ends after the ']', at 5, leaving ":8080" as the port. Brackets
    // need their own search, since rfind would also find colons inside the address. A missing ']'
    // gives npos, and npos + 1 wraps to 0. Without brackets or a colon npos stays, and the whole
    // host is the name.
    const size_t name_end = !host.empty() && host[0] == '[' ? host.find(']') + 1 : host.rfind(':');
    if (name_end == 0) return false;  // an open bracket without its close
    const std::string_view name = host.substr(0, name_end);
    const std::string_view port = name_end >= host.size() ? std::string_view() : host.substr(name_end);
    // Browsers leave out the port they would use anyway.
    if (port != ":" + std::to_string(o.port) && !(port.empty() && o.port == 80)) return false;
    // An IPv4 address must match to the letter; an IPv6 one may be written in other ways, so it is
    // compared parsed.
    return same_ignoring_case(name, "localhost") || (v6 ? names_ipv6(name, o.ip) : name == o.ip);
}

// The head's lines, each without its line end.
struct head_lines {
    std::string_view rest;
    // Takes a line up to '\n' and drops one '\r' before it. Text with no line end left is not
    // handed out.
    bool next(std::string_view &line) {
        const size_t nl = rest.find('\n');
        if (nl == std::string_view::npos) return false;
        line = rest.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        rest.remove_prefix(nl + 1);
        return true;
    }
};

// A header the dashboard looks at: how often it came, and its last value.
struct header_seen {
    // The count lets a reader refuse a header sent twice instead of picking one of two values.
    int count = 0;
    std::string_view value;
};

// The views point into the request buffer, so this must not outlive it or be used after the buffer
// moves.
struct request_head {
    std::string_view method, target;
    bool head_only = false;
    header_seen host, authorization, content_length, content_type;
    bool transfer_encoding = false;
};

// False for a head that is no HTTP/1.x request, or one that could be read two ways.
bool read_head(const char *buf, size_t len, request_head &h) {
    head_lines lines{std::string_view(buf, len)};
    std::string_view request;
    if (!lines.next(request)) return false;

    // METHOD SP TARGET SP VERSION, nothing more
    const size_t sp1 = request.find(' ');
    // A missing first blank carries npos on to sp2, so the one test below covers both. For "GET /
    // HTTP/1.1" sp1 is 3 and sp2 is 5, so the target is 5 - 3 - 1 = 1 character long.
    const size_t sp2 = sp1 == std::string_view::npos ? sp1 : request.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || request.find(' ', sp2 + 1) != std::string_view::npos) return false;
    h.method = request.substr(0, sp1);
    h.target = request.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view version = request.substr(sp2 + 1);
    // Set before the checks that follow, so that a HEAD request refused for a bad version or
    // header still gets an answer without a body.
    h.head_only = h.method == "HEAD";
    if (!is_token(h.method) || h.target.empty() || (version != "HTTP/1.1" && version != "HTTP/1.0")) return false;

    std::string_view line;
    while (lines.next(line) && !line.empty()) {
        // The first colon ends the name; later ones belong to the value, as in "Host:
        // localhost:8080".
        const size_t colon = line.find(':');
        // A folded line, or a blank before the colon, is how requests get read two ways.
        if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) return false;
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = trimmed(line.substr(colon + 1));
        // Headers not named here are dropped, but only after their line has passed the same form
        // check.
        header_seen *seen = same_ignoring_case(name, "Host")             ? &h.host
                            : same_ignoring_case(name, "Authorization")  ? &h.authorization
                            : same_ignoring_case(name, "Content-Length") ? &h.content_length
                            : same_ignoring_case(name, "Content-Type")   ? &h.content_type
                                                                         : nullptr;
        if (seen) {
            ++seen->count;
            seen->value = value;
        }
        // Its mere presence counts, whatever the value: body_length then gives -1, since only a
        // body measured by Content-Length is read.
        if (same_ignoring_case(name, "Transfer-Encoding")) h.transfer_encoding = true;
    }
    return true;
}

// The body's length as the head gives it; -1 when it gives none that can be read, and
// anything over the largest body taken as one more than that.
long body_length(const request_head &h) {
    // Two lengths are refused even when they agree.
    if (h.transfer_encoding || h.content_length.count != 1 || h.content_length.value.empty()) return -1;
    long n = 0;
    for (char c : h.content_length.value) {
        if (!isdigit(static_cast<unsigned char>(c))) return -1;
        n = n * 10 + (c - '0');
        // Holding n at 1025 keeps it from overflowing however many digits come: the next step
        // gives at most 10259, which is cut back again. The loop runs on, so "5000x" is still
        // refused as unreadable, not as too large.
        if (n > static_cast<long>(DASHBOARD_BODY_MAX)) n = DASHBOARD_BODY_MAX + 1;
    }
    return n;
}

// "Bearer TOKEN", the scheme in any case.
bool token_given(const request_head &h, const std::string &token) {
    // A missing header and a repeated one both count as no token.
    if (h.authorization.count != 1) return false;
    const std::string_view v = h.authorization.value;
    // Seven characters are the scheme and one blank, so v[6] exists when it is read.
    if (v.size() < 7 || !same_ignoring_case(v.substr(0, 6), "Bearer") || (v[6] != ' ' && v[6] != '\t')) return false;
    return same_token(trimmed(v.substr(7)), token);
}

// The checks run from the head alone to the body: method, length, token, and only then the body's
// bytes. A request without the right token is thus answered without waiting for its body, and the
// body is not parsed before the token matches.
http_verdict command_request(const request_head &h, command_kind kind, const char *body, size_t have,
                             const std::string &token) {
    // Only here can the request be a HEAD, so the later answers need no head_only.
    if (h.method != "POST")
        return now(api_answer(NOT_ALLOWED, false, "method_not_allowed", "link, unlink and record take POST", h.head_only,
                              "Allow: POST\r\n"));
    const long length = body_length(h);
    if (length < 0)
        return now(api_answer(BAD_REQUEST, false, "bad_request", "a body with its Content-Length is needed"));
    if (length > static_cast<long>(DASHBOARD_BODY_MAX))
        return now(api_answer(BODY_TOO_LARGE, false, "too_large", "the body is larger than 1024 bytes"));
    if (!token_given(h, token))
        return now(api_answer(UNAUTHORIZED, false, "unauthorized", "a missing or wrong token", false,
                              "WWW-Authenticate: Bearer\r\n"),
                   true);
    http_verdict v;
    // Nothing is kept between calls; a call with more bytes reads the head and checks the token
    // anew.
    if (have < static_cast<size_t>(length)) return v;  // read on
    // One Content-Type or none goes on; with none the value is empty, and read_command refuses it
    // as neither JSON nor form fields.
    if (h.content_type.count > 1) return now(api_answer(BAD_REQUEST, false, "bad_request", "two Content-Types"));
    // Just the announced length is read; bytes after it are ignored, and the answer closes the
    // connection.
    const command_reading r =
        read_command(kind, h.content_type.value, std::string_view(body, static_cast<size_t>(length)));
    if (!r.ok) return now(api_answer(BAD_REQUEST, false, "bad_request", r.problem));
    v.kind = http_verdict::run_command;
    // The command's id is still 0, as read_command does not set it.
    v.command = r.command;
    return v;
}

}  // namespace

// The length of the head with its closing blank line, or 0 while that has not come. from is where
// to go on, so a growing buffer need not be searched from the start; the test looks back up to two
// bytes, so from can be the length already searched even when the line end was split between
// reads.
size_t http_head_length(const char *buf, size_t len, size_t from) {
    for (size_t i = from < 1 ? 1 : from; i < len; ++i) {
        if (buf[i] != '\n') continue;
        // Accepts a bare "\n\n" as well as "\n\r\n". For "GET / HTTP/1.1\r\n\r\n" the last '\n' is
        // at 17, with '\r' at 16 and '\n' at 15, so the length is 18.
        if (buf[i - 1] == '\n' || (i >= 2 && buf[i - 1] == '\r' && buf[i - 2] == '\n')) return i + 1;
    }
    return 0;
}

// Expects a complete head: head_len is what http_head_length gave, not 0 and not above len, or len
// - head_len would wrap. The Host is checked before the path, so neither the page, the status nor
// a command is reached under a foreign name.
http_verdict dashboard_request(const char *buf, size_t len, size_t head_len, const dashboard_origin &origin,
                               const std::string &token, const std::string &status) {
    request_head h;
    if (!read_head(buf, head_len, h) || h.host.count != 1) return now(refusal(BAD_REQUEST, h.head_only));
    if (!host_is_ours(h.host.value, origin)) return now(refusal(MISDIRECTED, h.head_only));

    const bool control = !token.empty();
    // The query is cut off for matching, so "/status.json?t=1" serves the status; without a '?'
    // the whole target is the path.
    const std::string_view path = h.target.substr(0, h.target.find('?'));
    // Without a token these paths are not special: a POST to them gets 405 below and a GET 404.
    // This also keeps an empty token from reaching same_token.
    if (control && (path == "/api/link" || path == "/api/unlink" || path == "/api/record")) {
        const command_kind kind = path == "/api/unlink"   ? command_kind::unlink
                                  : path == "/api/record" ? command_kind::record
                                                          : command_kind::link;
        return command_request(h, kind, buf + head_len, len - head_len, token);
    }
    if (h.method != "GET" && !h.head_only) return now(refusal(NOT_ALLOWED, false, "Allow: GET, HEAD\r\n"));
    const char *policy = control ? CONTROL_POLICY : SHOW_ONLY_POLICY;
    if (path == "/")
        return now(answer(OK, "text/html; charset=utf-8", dashboard_page(status, control),
                          h.head_only, "", policy));
    if (path == "/status.json") return now(answer(OK, "application/json", status, h.head_only));
    // The script is served only with a token; otherwise the path is answered with 404.
    if (control && path == "/control.js")
        return now(answer(OK, "text/javascript; charset=utf-8", dashboard_script(), h.head_only, "", policy));
    return now(refusal(NOT_FOUND, h.head_only));
}

// The HTTP status is 200 even when the engine refused the command; the client must read "ok" in
// the body.
std::string dashboard_command_answer(const dashboard_reply &r) { return api_answer(OK, r.ok, r.outcome, r.text); }

// Takes no request, so it cannot tell a HEAD and sends its body in any case.
std::string dashboard_answer_too_large() { return refusal(HEAD_TOO_LARGE, false); }

// The wait is given twice, in Retry-After for programs and in the text for people. retry must live
// until api_answer has copied it, which it does as a local.
std::string dashboard_answer_too_many(int seconds) {
    const std::string retry = "Retry-After: " + std::to_string(seconds) + "\r\n";
    return api_answer(TOO_MANY, false, "too_many_requests",
                      "too many requests without the right token from this address; wait " +
                          std::to_string(seconds) + " s",
                      false, retry.c_str());
}

// taken decides what the client may conclude: false means the command was not run and can be sent
// again, true leaves its outcome open, so a repeat could run it twice.
std::string dashboard_answer_no_reply(bool taken) {
    return api_answer(UNAVAILABLE, false, "no_reply",
                      taken ? "the engine did not answer in time; the log tells what became of it"
                            : "the engine did not take the command in time; nothing was done");
}
