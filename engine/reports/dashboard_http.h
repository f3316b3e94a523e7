// The dashboard's HTTP: the answer to one request head. The connections are dashboard.cpp's.
#pragma once

#include <cstddef>
#include <string>

// The address and port the dashboard listens on, which requests must name in their Host.
struct dashboard_origin {
    std::string ip;
    int port = 0;
};

// Where the request head at the start of buf ends (just past its blank line), or 0 while it
// is not complete. Bytes before from were looked at already.
size_t http_head_length(const char *buf, size_t len, size_t from);

// The whole answer (status line, headers, body) to one request head, from the status JSON
// document status. Every answer closes the connection.
std::string dashboard_answer(const char *head, size_t len, const dashboard_origin &origin, const std::string &status);

// The answer to a request head that does not fit the dashboard's buffer.
std::string dashboard_answer_too_large();
