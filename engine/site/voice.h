// SPDX-License-Identifier: GPL-2.0-or-later
// The voice set: phrases a site records once (ANNOUNCE_DIR/voice/NAME.dat) put together into
// announcements in the order ANNOUNCE_DIR/voice/sequences gives. The composition is read
// and laid out when the announcement is asked for; playing it allocates nothing.
#pragma once

#include <string>

#include "site/sequences.h"
#include "site/state.h"

// What the placeholders of a sequence speak.
struct voice_values {
    const char *call = nullptr;  // {call}: spelt out, trailing blanks dropped
    char module = 0;             // {module}
    int hour = -1, minute = -1;  // {hour}, {minute}
};

enum class compose_result {
    composed,     // t holds the announcement, to be queued
    no_sequence,  // the voice set does not speak it: no sequences file, or no line for it
    failed,       // it should but cannot (a bad line, a phrase missing): why says so
};

// Lays out announcement k on t's module from the voice set, into t (kind composed, its
// frames sized once here). t's text is shown as today's announcements show theirs.
compose_result voice_compose(sequence_kind k, const voice_values &v, transmission &t, std::string &why);
// Whether this is the first failure to compose k since the sequences file was read: it is
// logged once, not at every announcement of a site still recording its phrases.
bool voice_first_failure(sequence_kind k);
// Sends the composed announcement's next frame; false after its last.
bool voice_step(transmission &t);
// The sequences file in force (read again when it changed); its problems are logged once
// per change of the file.
const sequence_table &voice_sequences(bool &present);
