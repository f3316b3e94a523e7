// A request to the dashboard: its head as the connection finds it, and the answer to it.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "reports/dashboard_http.h"

namespace {

void fail(const char *what, const std::string &answer) {
    std::fprintf(stderr, "%s:\n%s\n", what, answer.substr(0, 400).c_str());
    std::abort();
}

std::string lower(std::string s) {
    for (char &c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const dashboard_origin origin{"127.0.0.1", 8080};
    const char *buf = reinterpret_cast<const char *>(data);
    // Found piece by piece, as it arrives, the head ends where it ends when read whole.
    size_t head = 0;
    for (size_t seen = 0; seen < size && !head; seen += 7) head = http_head_length(buf, std::min(size, seen + 7), seen);
    if (head != http_head_length(buf, size, 0)) fail("head found piecewise ends elsewhere", std::string(buf, size));
    if (!head) return 0;

    const std::string answer = dashboard_answer(buf, head, origin, "{}");
    if (answer.rfind("HTTP/1.1 ", 0) != 0 || answer.find("\r\nConnection: close\r\n") == std::string::npos)
        fail("not a whole answer", answer);
    const size_t body_at = answer.find("\r\n\r\n");
    const size_t length_at = answer.find("\r\nContent-Length: ");
    if (body_at == std::string::npos || length_at == std::string::npos) fail("no head or length", answer);
    const size_t length = std::strtoul(answer.c_str() + length_at + 18, nullptr, 10);
    const size_t body = answer.size() - body_at - 4;
    if (body != length && body != 0) fail("body and length differ", answer);
    // The status only to a request that names us.
    const std::string request = lower(std::string(buf, head));
    if (answer.rfind("HTTP/1.1 200 ", 0) == 0 && request.find("127.0.0.1:8080") == std::string::npos &&
        request.find("localhost:8080") == std::string::npos)
        fail("answered a request that does not name us", answer);
    return 0;
}
