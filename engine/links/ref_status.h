// Status queries of dongle users over REF: version, date, linked repeaters,
// connected users and the last-heard list.
#pragma once

// Answers the 4-byte request in readBuffer2 from sender (its address text), when the
// sender is a dongle user; the reply is built in readBuffer2.
void ref_status_request(const char *sender);
