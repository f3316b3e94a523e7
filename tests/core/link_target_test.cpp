// SPDX-License-Identifier: GPL-2.0-or-later
// The one reader of link targets: what the air, talvexctl, HOME_x and LINK_AT_STARTUP name.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "core/link_target.h"

namespace {

const char *const REMOTE = "a system of the gateway list and its module, such as XRF001A";
const char *const LOCAL = "the local module A, B or C first, such as BXRF001A";
const char *const LOCAL_TARGET = "the local module, a system of the gateway list and its module, such as BXRF001A";

struct TargetCase {
    std::string text;
    target_form form;
    const char *refusal;  // nullptr: taken as the fields below
    char local_module;
    const char *call;
    char module;
};

TEST(LinkTarget, FormsTakenAndRefused) {
    const target_form R = target_form::remote, L = target_form::local_first;
    const TargetCase cases[] = {
        {"XRF001A", R, nullptr, 0, "XRF001  ", 'A'},
        {"REF030C", R, nullptr, 0, "REF030  ", 'C'},
        {"K1ABCB", R, nullptr, 0, "K1ABC   ", 'B'},   // a short callsign as talvexctl takes it
        {"K1ABC B", R, nullptr, 0, "K1ABC   ", 'B'},  // and padded, as the YOUR call writes it
        {"K1A   C", R, nullptr, 0, "K1A     ", 'C'},
        {"K1AC", R, nullptr, 0, "K1A     ", 'C'},
        {"BXRF001A", L, nullptr, 'B', "XRF001  ", 'A'},
        {"CK1ABC A", L, nullptr, 'C', "K1ABC   ", 'A'},
        {"AK1AB", L, nullptr, 'A', "K1A     ", 'B'},

        {"", R, REMOTE, 0, "", 0},
        {"XRF001", R, REMOTE, 0, "", 0},      // no module: its last digit is not one
        {"XRF001D", R, nullptr, 0, "XRF001  ", 'D'},  // reflectors serve up to 26 modules
        {"XLX307Z", R, nullptr, 0, "XLX307  ", 'Z'},
        {"AXRF001J", L, nullptr, 'A', "XRF001  ", 'J'},
        {"XRF001a", R, REMOTE, 0, "", 0},     // upper case only: talvexctl and HOME_x upper-case first
        {"xrf001A", R, REMOTE, 0, "", 0},     // no listed callsign is in lower case
        {"XRF0012A", R, REMOTE, 0, "", 0},    // seven characters are no callsign of a YOUR call
        {" XRF01A", R, REMOTE, 0, "", 0},
        {"XRF 01A", R, REMOTE, 0, "", 0},     // a listed callsign holds no space
        {"XR/001A", R, REMOTE, 0, "", 0},
        {"XYA", R, REMOTE, 0, "", 0},         // nor is it shorter than three
        {"XY    A", R, REMOTE, 0, "", 0},
        {std::string("XRF\0" "01A", 7), R, REMOTE, 0, "", 0},
        {"", L, LOCAL, 0, "", 0},
        {"XRF001A", L, LOCAL, 0, "", 0},
        {"bXRF001A", L, LOCAL, 0, "", 0},
        {"DXRF001A", L, LOCAL, 0, "", 0},
        {"AXRF001", L, LOCAL_TARGET, 0, "", 0},
        {"A", L, LOCAL_TARGET, 0, "", 0},
        {"BXRF001AB", L, LOCAL_TARGET, 0, "", 0},
    };
    for (const TargetCase &c : cases) {
        SCOPED_TRACE("[" + c.text + "]" + (c.form == L ? " local first" : ""));
        link_target t;
        t.module = '?';  // a refusal leaves it as it was
        const char *why = parse_link_target(c.text.data(), c.text.size(), c.form, t);
        if (c.refusal) {
            EXPECT_STREQ(why, c.refusal);
            EXPECT_EQ(t.module, '?');
            continue;
        }
        EXPECT_EQ(why, nullptr) << why;
        EXPECT_EQ(t.local_module, c.local_module);
        EXPECT_STREQ(t.call, c.call);
        EXPECT_EQ(t.module, c.module);
        EXPECT_FALSE(t.empty());
    }
    EXPECT_TRUE(link_target{}.empty());
}

// Over random texts: whatever is taken is a gateway-list key, a remote module A to Z, a local one A to C, and writing
// it out again reads back to the same value.
TEST(LinkTarget, WhatIsTakenIsAKeyAndReadsBackTheSame) {
    std::mt19937 rng(20240611);
    const std::string alphabet = std::string("ABCDXRF019az /-", 15) + std::string("\0\x7f\xff", 3);
    std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1), length(0, 10);
    int taken = 0;
    for (int n = 0; n < 200000; ++n) {
        std::string text(length(rng), ' ');
        for (char &c : text) c = alphabet[pick(rng)];
        const target_form form = n % 2 ? target_form::local_first : target_form::remote;
        link_target t;
        const char *why = parse_link_target(text.data(), text.size(), form, t);
        if (why) {
            ASSERT_TRUE(t.empty());
            ASSERT_NE(why[0], '\0');
            continue;
        }
        ++taken;
        SCOPED_TRACE("[" + text + "]");
        ASSERT_EQ(std::strlen(t.call), 8u);
        const size_t n_call = std::strcspn(t.call, " ");
        ASSERT_GE(n_call, 3u);
        ASSERT_LE(n_call, 6u);
        for (size_t i = 0; i < 8; ++i)
            ASSERT_TRUE(i < n_call ? (t.call[i] >= 'A' && t.call[i] <= 'Z') || (t.call[i] >= '0' && t.call[i] <= '9')
                                   : t.call[i] == ' ');
        ASSERT_TRUE(t.module >= 'A' && t.module <= 'Z');
        ASSERT_TRUE(form == target_form::remote ? t.local_module == 0 : t.local_module >= 'A' && t.local_module <= 'C');
        const std::string again = (t.local_module ? std::string(1, t.local_module) : "") +
                                  std::string(t.call, n_call) + t.module;
        link_target u;
        ASSERT_EQ(parse_link_target(again.data(), again.size(), form, u), nullptr);
        ASSERT_EQ(std::memcmp(&t, &u, sizeof t), 0);
    }
    EXPECT_GT(taken, 100);
}

}  // namespace
