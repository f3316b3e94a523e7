// The last-heard lists: who was heard last, on which repeater, newest kept.
#pragma once

// The lists' one update procedure: my (8 characters) heard on rpt (8 characters) now.
void update_lh(const char *my, const char *rpt);
