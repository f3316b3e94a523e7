// SPDX-License-Identifier: GPL-2.0-or-later
// The link-control tests' set-up: an engine that ticks only when the test moves the fake
// clock, and the systems of its gateway list, each with a socket at its address.
#pragma once

#include <memory>

#include "core/gwys.h"
#include "fixture.h"

class ControlFixture : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        if (HasFatalFailure()) return;
        tick_on_fake_clock();
    }

    // Lists call8 at ip and port and gives the system's socket there.
    std::unique_ptr<Udp> listed_system(const char *call8, const char *ip, int port) {
        E().gwy_list[call8] = gateway_at(ip, static_cast<uint16_t>(port));
        return std::make_unique<Udp>(ip, port);
    }

    link_record &rec(int i) { return L().modules[i].link; }
    bool free_rec(int i) { return rec(i).remote_call[0] == '\0' && rec(i).remote_module == ' '; }
    void tick_once() {
        FakeClock::advance(1);
        pump(1);
    }
};
