// SPDX-License-Identifier: GPL-2.0-or-later
#include "site/state.h"

namespace {
// Owns the one site_state; site_fresh destroys it, so references from S() must not outlive that
// call.
std::unique_ptr<site_state> g_site = std::make_unique<site_state>();
}  // namespace

site_state &S() { return *g_site; }
void site_fresh() { g_site = std::make_unique<site_state>(); }
