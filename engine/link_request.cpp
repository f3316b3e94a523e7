#include "link_request.h"

void request_link(char, const char *, char) {}
