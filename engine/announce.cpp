/*
 * Gives audio_notify an empty body, so a request returns at once and plays nothing.
 */
#include "announce.h"

void audio_notify(const char *) {}
