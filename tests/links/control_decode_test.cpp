// SPDX-License-Identifier: GPL-2.0-or-later
// The control datagram decoders of XRF, REF and DCS: each kind from its bytes, and what
// is no control datagram at all (another length, another head, another word).
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "frame_helpers.h"
#include "links/dcs_decode.h"
#include "links/ref_decode.h"
#include "links/xrf_decode.h"

namespace {

// A text field whole: every byte, a zero byte as '.', so a field that is not zero filled
// after its text shows.
std::string whole(const char *f, size_t n) {
    // The count comes from the caller and not from a terminator, so n must not exceed the array. A
    // 9-byte call field holding N0AB and zeros prints as "N0AB.....", which tells a cleared tail
    // from leftover bytes.
    std::string s;
    for (size_t i = 0; i < n; ++i) s += f[i] ? f[i] : '.';
    return s;
}

// Takes the text as std::string so that zero bytes inside it survive, provided the caller gives a
// length, as the notice case does with 20. The result is text again, and raw turns it back into
// bytes.
std::string with(const Bytes &head, const std::string &rest) {
    Bytes b = head;
    b.insert(b.end(), rest.begin(), rest.end());
    return std::string(b.begin(), b.end());
}

Bytes raw(const std::string &s) { return Bytes(s.begin(), s.end()); }

// What a decoder made of the bytes, as one line; "none" when it decoded nothing.
std::string xrf(const Bytes &b) {
    xrf_control c;
    if (!xrf_decode(b.data(), static_cast<int>(b.size()), c)) return "none";
    // The words are picked by the numeric value of the kind, so their order has to follow
    // xrf_kind.
    const char *kinds[] = {"keepalive", "link", "unlink", "ack", "nak"};
    std::string s = std::string(kinds[static_cast<int>(c.kind)]) + " [" + whole(c.call, 9) + "]";
    // The modules are named from the receiver's side. A request carries the sender's module first,
    // so 'A', 'C' gives their=A our=C; a reply has ours first, so 'B', 'C' gives their=C our=B.
    if (c.kind != xrf_kind::keepalive) s += std::string(" their=") + c.their_module + " our=" + c.our_module;
    return s;
}

std::string ref(const Bytes &b) {
    ref_control c;
    if (!ref_decode(b.data(), static_cast<int>(b.size()), c)) return "none";
    switch (c.kind) {
    case ref_kind::connect: return "connect";
    case ref_kind::disconnect: return "disconnect";
    case ref_kind::keepalive: return "keepalive";
    case ref_kind::status: return "status " + std::to_string(static_cast<int>(c.item));
    case ref_kind::login_reply: {
        const char *answers[] = {"ok", "fail", "busy"};
        return std::string("login_reply ") + answers[static_cast<int>(c.answer)];
    }
    case ref_kind::notice: return "notice [" + whole(c.call, 9) + "] [" + whole(c.rptr, 9) + "]";
    case ref_kind::login: return "login [" + whole(c.call, 9) + "] [" + whole(c.dv, 9) + "]";
    }
    // Reached only by a kind outside the switch. No case expects "?", so such a kind fails its
    // comparison.
    return "?";
}

std::string dcs(const Bytes &b) {
    // Both names and both modules are printed whatever the kind, also those the datagram does not
    // carry. The expected lines show these as dots, so a field without a source must read as zero
    // after decoding, like the site of a name keepalive.
    dcs_control c;
    if (!dcs_decode(b.data(), static_cast<int>(b.size()), c)) return "none";
    const char *kinds[] = {"ack", "nak", "name_keepalive", "module_keepalive", "dropped", "connect"};
    // A zero module becomes '.', while a space stays a space. That keeps a NAK with a blank
    // reflector module apart from a datagram that carries no module.
    auto mod = [](char m) { return m ? std::string(1, m) : std::string("."); };
    return std::string(kinds[static_cast<int>(c.kind)]) + " site=[" + whole(c.site, 8) + "]" + mod(c.site_module) +
           " reflector=[" + whole(c.reflector, 8) + "]" + mod(c.reflector_module);
}

struct Case {
    const char *name;
    Bytes datagram;
    std::string decoded;
};

TEST(ControlDecode, Xrf) {
    // The final '.' expected for this datagram shows that the terminator in call[8] is the
    // decoder's own and not the 0x7F received.
    Bytes odd_end = xrf_keepalive("N0ABC   ");
    odd_end[8] = 0x7F;
    // The rejected lengths sit right beside the accepted 9, 11 and 14. The 15-byte reply is built
    // with an explicit length, because its two closing zeros would otherwise be lost.
    const Case cases[] = {
        {"keepalive", xrf_keepalive("XRF123  "), "keepalive [XRF123  .]"},
        {"keepalive, its ninth byte not looked at", odd_end, "keepalive [N0ABC   .]"},
        {"callsign ends at a zero byte", xrf_keepalive("N0AB\0XYZ"), "keepalive [N0AB.....]"},
        {"link request", xrf_request("XRF456  ", 'A', 'C'), "link [XRF456  .] their=A our=C"},
        {"unlink request", xrf_request("XRF456  ", 'A', ' '), "unlink [XRF456  .] their=A our= "},
        {"ACK: our module first", xrf_reply("TE1ST   ", 'B', 'C', "ACK"), "ack [TE1ST   .] their=C our=B"},
        {"NAK", xrf_reply("TE1ST   ", 'B', 'C', "NAK"), "nak [TE1ST   .] their=C our=B"},
        {"another word", xrf_reply("TE1ST   ", 'B', 'C', "ACX"), "none"},
        {"lower case word", xrf_reply("TE1ST   ", 'B', 'C', "ack"), "none"},
        {"empty", Bytes{}, "none"},
        {"a keepalive short of a byte", Bytes(8, 'A'), "none"},
        {"a request short of a byte", Bytes(10, 'A'), "none"},
        {"a request with a byte more", Bytes(12, 'A'), "none"},
        {"a reply with a byte more", raw(std::string("TE1ST   BCACK\0\0", 15)), "none"},
        {"a voice frame", dsvt_frame(27, 0x20, 1, 2, 0), "none"},
        {"a header", dsvt_frame(56, 0x10, 1, 2, 0x80), "none"},
    };
    for (const Case &c : cases) EXPECT_EQ(xrf(c.datagram), c.decoded) << c.name;
}

TEST(ControlDecode, Ref) {
    // This head and 20 bytes of text make the 24 bytes of a notice; login_head and 24 bytes make
    // the 28 of a login. In both, the first byte equals the whole length: 0x18 is 24 and 0x1C is
    // 28.
    const Bytes head{0x18, 0xC0, 0x03, 0x00};
    const Bytes login_head{0x1C, 0xC0, 0x04, 0x00};
    // In a login callsign the zeros after the last character turn into spaces, except in the first
    // position: A B 0 C D 0 0 0 gives "AB.CD   ", and eight zeros give a zero and seven spaces.
    // Notice fields instead stop at their first zero, and the last four bytes of a notice are not
    // reported.
    const Case cases[] = {
        {"connect", REF_CONNECT_REQ, "connect"},
        {"disconnect", REF_DISCONNECT_REQ, "disconnect"},
        {"another fifth byte", Bytes{0x05, 0x00, 0x18, 0x00, 0x02}, "none"},
        {"connect with a byte more", Bytes{0x05, 0x00, 0x18, 0x00, 0x01, 0x00}, "none"},
        {"keepalive", REF_KEEPALIVE, "keepalive"},
        {"any three bytes are a keepalive", Bytes{0x01, 0x02, 0x03}, "keepalive"},
        {"status: version", ref_status(0x03), "status 3"},
        {"status: linked repeaters", ref_status(0x05), "status 5"},
        {"status: users", ref_status(0x06), "status 6"},
        {"status: last heard", ref_status(0x07), "status 7"},
        {"status: date", ref_status(0x08), "status 8"},
        {"status: no such item", ref_status(0x04), "none"},
        {"status: another second byte", Bytes{0x04, 0xC1, 0x07, 0x00}, "none"},
        {"status: another last byte", Bytes{0x04, 0xC0, 0x07, 0x01}, "none"},
        {"login reply OKRW", ref_login_reply("OKRW"), "login_reply ok"},
        {"login reply OKR and any byte", ref_login_reply("OKR\xFF"), "login_reply ok"},
        {"login reply FAIL", ref_login_reply("FAIL"), "login_reply fail"},
        {"login reply BUSY", ref_login_reply("BUSY"), "login_reply busy"},
        {"login reply of another word", ref_login_reply("OKXW"), "none"},
        {"login reply of another head", Bytes{0x08, 0xC0, 0x05, 0x00, 'O', 'K', 'R', 'W'}, "none"},
        {"notice", raw(with(head, "N0XYZ   REF001 C1234")), "notice [N0XYZ   .] [REF001 C.]"},
        {"notice: fields end at a zero byte", raw(with(head, std::string("N0XYZ\0ABREF1\0\0\0\0abcd", 20))),
         "notice [N0XYZ....] [REF1.....]"},
        {"notice of another head", raw(with(Bytes{0x18, 0xC0, 0x04, 0x00}, "N0XYZ   REF001 C1234")), "none"},
        {"login", ref_login(bytes_of("N0ABC   ")), "login [N0ABC   .] [DV019999.]"},
        {"login: zero padding made spaces", ref_login(Bytes{'N', '0', 'A', 'B', 'C', 0, 0, 0}),
         "login [N0ABC   .] [DV019999.]"},
        {"login: the first character as sent", ref_login(Bytes(8, 0)), "login [.       .] [DV019999.]"},
        {"login: a zero byte inside stays", ref_login(Bytes{'A', 'B', 0, 'C', 'D', 0, 0, 0}),
         "login [AB.CD   .] [DV019999.]"},
        {"login of another head", raw(with(Bytes{0x1C, 0xC0, 0x05, 0x00}, std::string(24, 'A'))), "none"},
        {"login short of a byte", raw(with(login_head, std::string(23, 'A'))), "none"},
        {"empty", Bytes{}, "none"},
        {"a REF-framed voice frame", ref_framed(dsvt_frame(27, 0x20, 1, 2, 0)), "none"},
    };
    for (const Case &c : cases) EXPECT_EQ(ref(c.datagram), c.decoded) << c.name;
}

TEST(ControlDecode, Dcs) {
    // The callsign fills bytes 0 to 6, the site module 7 and 8, the reflector module 9, the
    // reflector name 11 to 18, and the version starts at 19. The copy has a fixed count because
    // the zero in byte 10 would end a string copy.
    Bytes connect(519, 0);
    std::memcpy(connect.data(), "N0ABC  BBC\0DCS001  talvex", 25);
    Bytes name_keepalive_odd = dcs_name_keepalive("DCS001  ");
    name_keepalive_odd[8] = 1;
    // The word stands in bytes 10 to 12 and its zero in byte 13. The length stays 14, so the
    // terminator alone decides this case.
    Bytes reply_no_nul = dcs_reply("TE1ST", 'B', 'C', "ACK");
    reply_no_nul[13] = 'X';
    Bytes short_name = dcs_module_keepalive("DCS001 ", 'C', "TE1ST  ", 'B');
    short_name[3] = 0;
    const Case cases[] = {
        {"ACK", dcs_reply("TE1ST", 'B', 'C', "ACK"), "ack site=[TE1ST  .]B reflector=[........]C"},
        {"NAK", dcs_reply("TE1ST", 'B', ' ', "NAK"), "nak site=[TE1ST  .]B reflector=[........] "},
        {"another word", dcs_reply("TE1ST", 'B', 'C', "ACX"), "none"},
        {"a word not ended by a zero byte", reply_no_nul, "none"},
        {"name keepalive", dcs_name_keepalive("DCS001  "), "name_keepalive site=[........]. reflector=[DCS001 .]."},
        {"name keepalive not ended by a zero byte", name_keepalive_odd, "none"},
        {"module keepalive", dcs_module_keepalive("DCS001 ", 'C', "TE1ST  ", 'B'),
         "module_keepalive site=[TE1ST  .]B reflector=[DCS001 .]C"},
        {"callsigns end at a zero byte", short_name, "module_keepalive site=[TE1ST  .]B reflector=[DCS.....]C"},
        {"dropped", dcs_dropped("TE1ST  ", 'B', "DCS001 "), "dropped site=[TE1ST  .]B reflector=[DCS001 .]."},
        {"connect", connect, "connect site=[N0ABC  .]B reflector=[DCS001 .]C"},
        {"a connect short of a byte", Bytes(518, 'A'), "none"},
        {"our own keepalive", Bytes(17, 'A'), "none"},
        {"a voice frame", dcs_frame(DcsFrame{}, 0, 0), "none"},
        {"empty", Bytes{}, "none"},
    };
    for (const Case &c : cases) EXPECT_EQ(dcs(c.datagram), c.decoded) << c.name;
}

// Random bytes of every length up to 600, with the heads that make a length mean something:
// a decoded datagram has a control length of its kind, and every callsign it yields ends
// within its field.
TEST(ControlDecode, RandomBytesDecodeOnlyAtTheirLengths) {
    // The fixed seed gives the same datagrams on each run, so a failure can be repeated.
    std::mt19937 rng(30001);
    const Bytes heads[] = {REF_CONNECT_REQ, Bytes{0x04, 0xC0, 0x07, 0x00}, Bytes{0x08, 0xC0, 0x04, 0x00},
                           Bytes{0x18, 0xC0, 0x03, 0x00}, Bytes{0x1C, 0xC0, 0x04, 0x00}};
    for (int round = 0; round < 20; ++round) {
        for (int len = 0; len <= 600; ++len) {
            Bytes b(static_cast<size_t>(len));
            // At least a quarter of the bytes are zero, so that callsigns often end early inside
            // their fields.
            for (auto &x : b) x = static_cast<uint8_t>(rng() % 4 == 0 ? 0 : rng());
            const Bytes &h = heads[rng() % 5];
            // The min keeps the copy inside a datagram shorter than the head: at 3 bytes, three
            // bytes of it are copied.
            if (rng() % 2) std::copy(h.begin(), h.begin() + std::min(h.size(), b.size()), b.begin());
            // Random bytes would hardly ever spell a reply word, so half of the 14-byte datagrams
            // get one, with the zero that DCS wants in byte 13.
            if (len == 14 && rng() % 2) std::memcpy(&b[10], rng() % 2 ? "ACK\0" : "NAK\0", 4);
            if (len == 9 && rng() % 2) b[8] = 0;
            SCOPED_TRACE(len);

            // The same bytes go through all three decoders, because lengths such as 9 and 14 mean
            // something in more than one protocol.
            xrf_control x;
            if (xrf_decode(b.data(), len, x)) {
                EXPECT_TRUE(len == 9 || len == 11 || len == 14);
                EXPECT_EQ(x.call[8], 0);
            }
            ref_control r;
            if (ref_decode(b.data(), len, r)) {
                EXPECT_TRUE(len == 3 || len == 4 || len == 5 || len == 8 || len == 24 || len == 28);
                // The OR is zero only if all three last bytes are, so the fields that this kind
                // does not fill must be terminated too.
                EXPECT_EQ(r.call[8] | r.rptr[8] | r.dv[8], 0);
            }
            dcs_control d;
            if (dcs_decode(b.data(), len, d)) {
                EXPECT_TRUE(len == 9 || len == 14 || len == 19 || len == 22 || len == 519);
                EXPECT_EQ(d.site[7] | d.reflector[7], 0);
            }
        }
    }
}

}  // namespace
