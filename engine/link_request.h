// Outbound link requests.
#pragma once

// Links local module from_module to module to_module of call (an 8-character gwy_list key).
void request_link(char from_module, const char *call, char to_module);
