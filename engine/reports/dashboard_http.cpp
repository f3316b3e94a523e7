#include "reports/dashboard_http.h"

#include <cctype>
#include <cstring>
#include <string_view>

#include "reports/dashboard.h"

namespace {

struct reply_status {
    int code;
    const char *reason;
};
constexpr reply_status OK{200, "OK"};
constexpr reply_status BAD_REQUEST{400, "Bad Request"};
constexpr reply_status NOT_FOUND{404, "Not Found"};
constexpr reply_status NOT_ALLOWED{405, "Method Not Allowed"};
constexpr reply_status HEAD_TOO_LARGE{431, "Request Header Fields Too Large"};
constexpr reply_status MISDIRECTED{421, "Misdirected Request"};

// The page shows callsigns from outside: it runs no script and loads nothing.
std::string answer(reply_status s, const char *type, const std::string &body, bool head_only,
                   const char *extra_header = "") {
    std::string a = "HTTP/1.1 " + std::to_string(s.code) + " " + s.reason + "\r\n";
    a += std::string("Content-Type: ") + type + "\r\n";
    a += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    a += "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'\r\n";
    a += "X-Content-Type-Options: nosniff\r\n";
    a += "Cache-Control: no-store\r\n";
    a += extra_header;
    a += "Connection: close\r\n\r\n";
    if (!head_only) a += body;
    return a;
}

std::string refusal(reply_status s, bool head_only, const char *extra_header = "") {
    return answer(s, "text/plain; charset=utf-8", std::string(s.reason) + "\n", head_only, extra_header);
}

bool is_token_char(char c) {
    return isalnum(static_cast<unsigned char>(c)) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool is_token(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!is_token_char(c)) return false;
    return true;
}

bool same_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// A page read through any other name could be one a stranger's site had the browser fetch
// by pointing its own name at this address.
bool host_is_ours(std::string_view host, const dashboard_origin &o) {
    const std::string port = ":" + std::to_string(o.port);
    if (host == o.ip + port || same_ignoring_case(host, "localhost" + port)) return true;
    // Browsers leave out the port they would use anyway.
    return o.port == 80 && (host == o.ip || same_ignoring_case(host, "localhost"));
}

// The head's lines, each without its line end.
struct head_lines {
    std::string_view rest;
    bool next(std::string_view &line) {
        const size_t nl = rest.find('\n');
        if (nl == std::string_view::npos) return false;
        line = rest.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        rest.remove_prefix(nl + 1);
        return true;
    }
};

}  // namespace

size_t http_head_length(const char *buf, size_t len, size_t from) {
    for (size_t i = from < 1 ? 1 : from; i < len; ++i) {
        if (buf[i] != '\n') continue;
        if (buf[i - 1] == '\n' || (i >= 2 && buf[i - 1] == '\r' && buf[i - 2] == '\n')) return i + 1;
    }
    return 0;
}

std::string dashboard_answer(const char *head, size_t len, const dashboard_origin &origin, const std::string &status) {
    head_lines lines{std::string_view(head, len)};
    std::string_view request;
    if (!lines.next(request)) return refusal(BAD_REQUEST, false);

    // METHOD SP TARGET SP VERSION, nothing more
    const size_t sp1 = request.find(' ');
    const size_t sp2 = sp1 == std::string_view::npos ? sp1 : request.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || request.find(' ', sp2 + 1) != std::string_view::npos)
        return refusal(BAD_REQUEST, false);
    const std::string_view method = request.substr(0, sp1);
    const std::string_view target = request.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view version = request.substr(sp2 + 1);
    const bool head_only = method == "HEAD";
    if (!is_token(method) || target.empty() || (version != "HTTP/1.1" && version != "HTTP/1.0"))
        return refusal(BAD_REQUEST, head_only);

    int hosts = 0;
    std::string_view host;
    std::string_view line;
    while (lines.next(line) && !line.empty()) {
        const size_t colon = line.find(':');
        // A folded line, or a blank before the colon, is how requests get read two ways.
        if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) return refusal(BAD_REQUEST, head_only);
        if (same_ignoring_case(line.substr(0, colon), "Host")) {
            ++hosts;
            host = trimmed(line.substr(colon + 1));
        }
    }
    if (hosts != 1) return refusal(BAD_REQUEST, head_only);
    if (!host_is_ours(host, origin)) return refusal(MISDIRECTED, head_only);

    if (method != "GET" && !head_only) return refusal(NOT_ALLOWED, false, "Allow: GET, HEAD\r\n");
    const std::string_view path = target.substr(0, target.find('?'));
    if (path == "/") return answer(OK, "text/html; charset=utf-8", dashboard_page(status), head_only);
    if (path == "/status.json") return answer(OK, "application/json", status, head_only);
    return refusal(NOT_FOUND, head_only);
}

std::string dashboard_answer_too_large() { return refusal(HEAD_TOO_LARGE, false); }
