// The dashboard: a small read-only HTTP server on its own thread, serving one page and
// the status JSON at /status.json from the status the engine last published, to requests
// that name its address (or localhost) and port in their Host.
#pragma once

#include <memory>
#include <string>

// Connections open at once; a new one takes the place of the oldest (one not yet answered first).
constexpr int DASHBOARD_MAX_CONNECTIONS = 32;

// Starts serving at "address:port" (a numeric IPv4 address, so nothing waits on DNS);
// false, logged, when the value is invalid or the port cannot be bound.
bool dashboard_start(const char *address_port);
// Stops the server and waits for its thread; nothing when it does not run.
void dashboard_stop();
// The status the dashboard serves from now on (engine thread); nothing when it does not run.
void dashboard_publish(std::shared_ptr<const std::string> status);

// The page for a status JSON text, with the times in local time.
std::string dashboard_page(const std::string &status_json);
