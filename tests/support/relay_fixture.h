// SPDX-License-Identifier: GPL-2.0-or-later
// The relay tests' set-up: an engine on the fake clock, the local gateway, a system at
// 127.0.0.2 and 127.0.0.3 on each link port, and a dongle user's socket at 127.0.0.4.
#pragma once

#include <memory>

#include "fixture.h"

class RelayFixture : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        tick_on_fake_clock();
        gateway = std::make_unique<Udp>("127.0.0.1", g2_port);
        xrf2 = std::make_unique<Udp>("127.0.0.2", xrf_port);
        xrf3 = std::make_unique<Udp>("127.0.0.3", xrf_port);
        ref2 = std::make_unique<Udp>("127.0.0.2", ref_port);
        ref3 = std::make_unique<Udp>("127.0.0.3", ref_port);
        dongle = std::make_unique<Udp>("127.0.0.4", 0);
        ASSERT_TRUE(gateway->ok() && xrf2->ok() && xrf3->ok() && ref2->ok() && ref3->ok() && dongle->ok());
    }

    link_record &rec(int i) { return L().modules[i].link; }

    std::unique_ptr<Udp> gateway, xrf2, xrf3, ref2, ref3, dongle;
};
