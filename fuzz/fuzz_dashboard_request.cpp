// SPDX-License-Identifier: GPL-2.0-or-later
// A request to the dashboard, head and body as the connection finds them, and what it does
// with it: the answer, or the command it hands to the engine. Each input is tried on a
// dashboard that takes commands and on one that only shows.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "reports/dashboard_api.h"
#include "reports/dashboard_http.h"

namespace {

const std::string TOKEN = "0123456789abcdef0123456789abcdef";

void fail(const char *what, const std::string &answer) {
    std::fprintf(stderr, "%s:\n%s\n", what, answer.substr(0, 400).c_str());
    std::abort();
}

std::string lower(std::string s) {
    for (char &c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

bool names_us(const std::string &request) {
    return request.find("127.0.0.1:8080") != std::string::npos || request.find("localhost:8080") != std::string::npos;
}

void check_answer(const std::string &answer, const std::string &request) {
    if (answer.rfind("HTTP/1.1 ", 0) != 0 || answer.find("\r\nConnection: close\r\n") == std::string::npos)
        fail("not a whole answer", answer);
    const size_t body_at = answer.find("\r\n\r\n");
    const size_t length_at = answer.find("\r\nContent-Length: ");
    if (body_at == std::string::npos || length_at == std::string::npos) fail("no head or length", answer);
    const size_t length = std::strtoul(answer.c_str() + length_at + 18, nullptr, 10);
    const size_t body = answer.size() - body_at - 4;
    if (body != length && body != 0) fail("body and length differ", answer);
    // The status only to a request that names us; no other site may read an answer.
    if (answer.rfind("HTTP/1.1 200 ", 0) == 0 && !names_us(request)) fail("answered a request that does not name us", answer);
    if (answer.find("Access-Control-Allow") != std::string::npos) fail("another site may read it", answer);
}

void check_command(const dashboard_command &d, const std::string &request) {
    if (request.find("bearer") == std::string::npos || request.find(TOKEN) == std::string::npos || !names_us(request))
        fail("a command without the token, or to another name", request);
    const site_command &c = d.command;
    if (c.kind != command_kind::link && c.kind != command_kind::unlink) fail("a command the dashboard has not", request);
    if (c.module < 0 || c.module > 2) fail("a module that is none", request);
    if (c.kind == command_kind::unlink) return;
    const link_target &t = c.target;
    if (std::strlen(t.call) != 8 || t.call[0] == ' ' || t.module < 'A' || t.module > 'C')
        fail("a target that is none", request);
    for (int i = 0; i < 8; ++i)
        if (!isupper(static_cast<unsigned char>(t.call[i])) && !isdigit(static_cast<unsigned char>(t.call[i])) &&
            t.call[i] != ' ')
            fail("a target with a character no callsign has", request);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const dashboard_origin origin{"127.0.0.1", 8080};
    const char *buf = reinterpret_cast<const char *>(data);
    // Found piece by piece, as it arrives, the head ends where it ends when read whole.
    size_t head = 0;
    for (size_t seen = 0; seen < size && !head; seen += 7) head = http_head_length(buf, std::min(size, seen + 7), seen);
    if (head != http_head_length(buf, size, 0)) fail("head found piecewise ends elsewhere", std::string(buf, size));

    // Whatever text a reply carries, its answer is JSON.
    const dashboard_reply reply{size % 2 == 0, "outcome", std::string(buf, size)};
    const std::string replied = dashboard_command_answer(reply);
    if (nlohmann::json::parse(replied.substr(replied.find("\r\n\r\n") + 4), nullptr, false).is_discarded())
        fail("a reply's answer is no JSON", replied);
    if (!head) return 0;

    const std::string request = lower(std::string(buf, size));
    for (const std::string &token : {TOKEN, std::string()}) {
        const http_verdict v = dashboard_request(buf, size, head, origin, token, "{}");
        switch (v.kind) {
        case http_verdict::read_on:
            if (token.empty() || request.find("post /api/") == std::string::npos) fail("waits for a body", request);
            break;
        case http_verdict::answer_now:
            check_answer(v.text, request);
            if (v.token_refused && v.text.rfind("HTTP/1.1 401 ", 0) != 0) fail("a refused token is no 401", v.text);
            break;
        case http_verdict::run_command:
            if (token.empty()) fail("a command to a dashboard that takes none", request);
            check_command(v.command, request);
            break;
        }
    }
    return 0;
}
