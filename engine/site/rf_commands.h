// Commands given by users on the air in the YOUR-call field.
#pragma once

// Interprets one 58-byte DSTR header heard on the module of index idx (-1: no module).
void rf_command(const unsigned char *dstr, int idx);
