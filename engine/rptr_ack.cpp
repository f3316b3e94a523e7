#include "rptr_ack.h"

#include "state.h"

RPTR_ACK_THREAD::RPTR_ACK_THREAD() : wxThread(wxTHREAD_DETACHED), engine_(engine_ptr()) {}
RPTR_ACK_THREAD::~RPTR_ACK_THREAD() = default;
void RPTR_ACK_THREAD::set_data(int16_t) {}
void *RPTR_ACK_THREAD::Entry() { return nullptr; }
void RPTR_ACK_THREAD::OnExit() {}
