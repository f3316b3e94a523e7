/*
 * Accepts a buffer and a length and does nothing with them.
 */
#include "rf_commands.h"

void rf_command(const unsigned char *, int) {}
