#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

The frames are the real ones: XRF control datagrams, DSVT streams taken from the example
announcement files, their REF-framed form, REF control and status datagrams, and DSTR
streams as the local gateway sends them. Run from anywhere; the output is committed.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
OUT = os.path.join(HERE, "corpus")

# Senders of fuzz_engine.cpp: 0 XRF link at 127.0.0.2, 1 REF link at 127.0.0.3, 2 DONGLE-x
# user, 3 DONGLE-p user, 4 the local gateway, 5 a stranger listed as XRF456 and REF002,
# 6 the DCS reflector DCS001 of module C (fuzz_dcs_receive only), 7 and 8 two ports of ::1,
# which reach the IPv6 sockets. The engine is bound to the wildcard: a sender plus AT_SECOND
# sends over IPv4 to its second address, 127.0.0.9, rather than to 127.0.0.1.
XRF_LINK, REF_LINK, DONGLE_X, DONGLE_P, GATEWAY, STRANGER, DCS_LINK, V6_A, V6_B = range(9)
AT_SECOND = 9
TICK = 0xF0


def rec(sender, data):
    if len(data) < 255:
        return bytes([sender, len(data)]) + data
    return bytes([sender, 255]) + struct.pack("<H", len(data)) + data


def dvtool_records(name):
    with open(os.path.join(TOP, "examples", "announce", name), "rb") as f:
        data = f.read()
    assert data[:6] == b"DVTOOL"
    out, i = [], 10
    while i + 2 <= len(data):
        n = data[i] | data[i + 1] << 8
        out.append(data[i + 2:i + 2 + n])
        i += 2 + n
    return out


def crc_x25(b):
    crc = 0xFFFF
    for byte in b:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0x8408 if crc & 1 else crc >> 1
    return (~crc) & 0xFFFF


def dsvt_stream(sid, rpt2, rpt1, ur=b"CQCQCQ  ", my=b"AB1CD   ", frames=4):
    recs = dvtool_records("id.dat")
    h = bytearray(recs[0])
    h[12:14] = sid
    h[18:26], h[26:34], h[34:42], h[42:50] = rpt2, rpt1, ur, my
    h[54:56] = struct.pack("<H", crc_x25(h[15:54]))
    voice = []
    for k, v in enumerate(recs[1:1 + frames]):
        v = bytearray(v)
        v[12:14] = sid
        v[14] = k | (0x40 if k == frames - 1 else 0)
        voice.append(bytes(v))
    return bytes(h), voice


def ref_framed(dsvt):
    n = len(dsvt) + 2
    return bytes([n & 0xFF, 0x80 | (n >> 8)]) + dsvt


def dstr(dsvt, counter):
    """The local gateway's DSTR form of a DSVT frame."""
    header = len(dsvt) == 56
    d = bytearray(b"DSTR" + struct.pack(">H", counter) + b"\x73\x12\x00")
    d += bytes([0x30 if header else 0x13, 0x20]) + dsvt[9:12] + dsvt[12:15]
    d += dsvt[15:] if header else dsvt[15:27]
    return bytes(d)


def write(target, name, data):
    d = os.path.join(OUT, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def xrf_seeds():
    keep = b"XRF123  \x00"
    write("fuzz_xrf_receive", "keepalive_link", rec(XRF_LINK, keep) + bytes([TICK]) + rec(XRF_LINK, keep))
    write("fuzz_xrf_receive", "dongle_register", rec(STRANGER, b"N0CALL  \x00") + rec(DONGLE_X, b"AB1CD   \x00"))
    write("fuzz_xrf_receive", "link_in_and_out",
          rec(STRANGER, b"XRF456  AC\x00") + rec(STRANGER, b"XRF456  A \x00"))
    write("fuzz_xrf_receive", "replies", rec(XRF_LINK, b"XRF123  CAACK\x00") + rec(XRF_LINK, b"XRF123  CANAK\x00"))
    h, voice = dsvt_stream(b"\x12\x34", b"XRF123 C", b"XRF123 G")
    write("fuzz_xrf_receive", "stream_from_link", rec(XRF_LINK, h) + b"".join(rec(XRF_LINK, v) for v in voice))
    h, voice = dsvt_stream(b"\x56\x78", b"TE1ST  B", b"TE1ST  G")
    write("fuzz_xrf_receive", "stream_from_dongle", rec(DONGLE_X, h) + b"".join(rec(DONGLE_X, v) for v in voice))
    write("fuzz_xrf_receive", "timeouts", bytes([0xFF, 0xFF, 0xFF]) + rec(XRF_LINK, keep))
    h, voice = dsvt_stream(b"\x9a\xbc", b"TE1ST  A", b"TE1ST  G")
    write("fuzz_xrf_receive", "dongle_over_ipv6",
          rec(V6_A, b"N6XYZ   \x00") + rec(V6_B, b"N6XYZ   \x00") + rec(V6_B, h) +
          b"".join(rec(V6_A, v) for v in voice) + bytes([TICK]))
    h, voice = dsvt_stream(b"\x9a\xbd", b"TE1ST  A", b"TE1ST  G")
    write("fuzz_xrf_receive", "second_address",
          rec(STRANGER + AT_SECOND, b"XRF456  AC\x00") + rec(XRF_LINK + AT_SECOND, keep) +
          rec(DONGLE_X + AT_SECOND, b"AB1CD   \x00") + rec(DONGLE_X + AT_SECOND, h) +
          b"".join(rec(DONGLE_X, v) for v in voice) + bytes([TICK]) + rec(STRANGER + AT_SECOND, b"XRF456  A \x00"))


def ref_seeds():
    write("fuzz_ref_receive", "connect_login",
          rec(STRANGER, b"\x05\x00\x18\x00\x01") +
          rec(STRANGER, b"\x1c\xc0\x04\x00" + b"KB2XYZ\x00\x00" + bytes(16)))
    write("fuzz_ref_receive", "link_replies",
          rec(REF_LINK, b"\x05\x00\x18\x00\x01") + rec(REF_LINK, b"\x08\xc0\x04\x00OKRW") +
          rec(REF_LINK, b"\x03\x60\x00") + rec(REF_LINK, b"\x18\xc0\x03\x00" + b"REF001 AREF001 G" + bytes(4)))
    write("fuzz_ref_receive", "status_requests",
          b"".join(rec(DONGLE_P, bytes([0x04, 0xC0, t, 0x00])) for t in (0x03, 0x05, 0x06, 0x07, 0x08)))
    h, voice = dsvt_stream(b"\x21\x43", b"REF001 A", b"REF001 G")
    write("fuzz_ref_receive", "stream_from_link",
          rec(REF_LINK, ref_framed(h)) + b"".join(rec(REF_LINK, ref_framed(v)) for v in voice))
    h, voice = dsvt_stream(b"\x65\x87", b"TE1ST  C", b"TE1ST  G")
    write("fuzz_ref_receive", "stream_from_dongle",
          rec(DONGLE_P, ref_framed(h)) + b"".join(rec(DONGLE_P, ref_framed(v)) for v in voice))
    write("fuzz_ref_receive", "login_over_ipv6",
          rec(V6_A, b"\x05\x00\x18\x00\x01") + rec(V6_A, b"\x1c\xc0\x04\x00" + b"N6XYZ\x00\x00\x00" + bytes(16)) +
          rec(V6_B, bytes([0x04, 0xC0, 0x07, 0x00])) + rec(V6_A, b"\x05\x00\x18\x00\x00"))
    write("fuzz_ref_receive", "disconnect", rec(DONGLE_P, b"\x05\x00\x18\x00\x00") + rec(REF_LINK, b"\x05\x00\x18\x00\x00"))
    write("fuzz_ref_receive", "second_address",
          rec(STRANGER + AT_SECOND, b"\x05\x00\x18\x00\x01") +
          rec(STRANGER + AT_SECOND, b"\x1c\xc0\x04\x00" + b"N0CALL\x00\x00" + bytes(16)) +
          rec(DONGLE_P + AT_SECOND, bytes([0x04, 0xC0, 0x03, 0x00])) + rec(DONGLE_P + AT_SECOND, b"\x03\x60\x00") +
          rec(REF_LINK + AT_SECOND, b"\x03\x60\x00") + bytes([TICK]) + rec(STRANGER, b"\x05\x00\x18\x00\x00"))


def dcs_frame(sid, seq, counter, rpt2=b"DCS001 C", my=b"N0ABC   "):
    return (b"0001" + bytes(3) + rpt2 + b"N0ABC  B" + b"CQCQCQ  " + my + b"DCS " + sid + bytes([seq]) +
            bytes(range(0x30, 0x3C)) + struct.pack("<I", counter)[:3] + b"\x01" + bytes(38))


def dcs_seeds():
    site, refl = b"TE1ST  ", b"DCS001 "
    write("fuzz_dcs_receive", "ack_keepalives",
          rec(DCS_LINK, site + b" CCACK\x00") + rec(DCS_LINK, b"DCS001  \x00") +
          rec(DCS_LINK, refl + b"C " + site + b"CC\x0a\x00  ") + bytes([TICK]))
    write("fuzz_dcs_receive", "nak", rec(DCS_LINK, site + b" CCNAK\x00"))
    write("fuzz_dcs_receive", "dropped", rec(DCS_LINK, site + b" C\x00" + refl + b" \x00"))
    write("fuzz_dcs_receive", "stream_ends",
          b"".join(rec(DCS_LINK, dcs_frame(b"\x12\x34", k | (0x40 if k == 4 else 0), k)) for k in range(5)))
    write("fuzz_dcs_receive", "stream_stops",
          b"".join(rec(DCS_LINK, dcs_frame(b"\x56\x78", k, k)) for k in range(3)) + bytes([TICK, TICK]) +
          rec(DCS_LINK, dcs_frame(b"\x9a\xbc", 7, 0)) + rec(DCS_LINK, dcs_frame(b"\x56\x78", 3, 3)))
    connect = site + b"AAC\x00" + b"DCS001  " + b"talvex".ljust(500, b"\x00")
    write("fuzz_dcs_receive", "strangers",
          rec(STRANGER, connect) + rec(STRANGER, dcs_frame(b"\x11\x11", 0, 0)) +
          rec(REF_LINK, site + b" CCACK\x00"))


def rptr_seeds():
    for name, ur, mod in (("cq_on_a", b"CQCQCQ  ", b"A"), ("info_on_b", b"       I", b"B"),
                          ("link_c", b"XRF456AL", b"C"), ("unlink_a", b"       U", b"A"),
                          ("admin_script", b"      1X", b"B")):
        h, voice = dsvt_stream(b"\x99" + mod, b"TE1ST  G", b"TE1ST  " + mod, ur=ur)
        s = rec(GATEWAY, dstr(h, 1)) + b"".join(rec(GATEWAY, dstr(v, 2 + k)) for k, v in enumerate(voice))
        write("fuzz_rptr_receive", name, s)
    h, _ = dsvt_stream(b"\x01\x02", b"TE1ST  G", b"TE1ST  A")
    write("fuzz_rptr_receive", "stranger", rec(STRANGER, dstr(h, 1)))


def file_seeds():
    with open(os.path.join(TOP, "examples", "talvex.cfg"), "rb") as f:
        write("fuzz_config", "example.cfg", f.read())
    with open(os.path.join(TOP, "examples", "gwys.txt"), "rb") as f:
        write("fuzz_gwys", "example_gwys.txt", f.read())
    write("fuzz_gwys", "odd_lines.txt", b"# list\nxrf001 10.0.0.1 30001\nREF001 ref.example.org 20001\r\n"
                                         b"ab 1.2.3.4 30001\nxrf002 0.0.0.0 30001\nxrf003 h 300011\n"
                                         b"xrf004 fd00:7a1::11 30001\nxrf005 :: 30001\nxrf006 [fd00::1] 30001\n"
                                         b"xrf007 fe80::1%lo 30001\nxrf008 fe80::1%nosuch0 30001\n"
                                         b"xrf009 fd00::1%lo 30001\n")
    write("fuzz_gwys", "bad_ports.txt", b"xrf001 10.0.0.1 abc\nxrf002 10.0.0.2 0\nxrf003 10.0.0.3 65536\n"
                                         b"xrf004 10.0.0.4 30001x\nxrf005 10.0.0.5 -1\nxrf006 10.0.0.6 00080\n"
                                         b"dcs007 dcs.example.org 30051\n")
    for name in ("id.dat", "linked.dat", "unlinked.dat"):
        with open(os.path.join(TOP, "examples", "announce", name), "rb") as f:
            data = f.read()
        write("fuzz_announce", name + ".plain", b"\x01" + data)
        write("fuzz_announce", name + ".text", b"\x81" + data)
        write("fuzz_g2sim_dvtool", name, data)
        write("fuzz_voice_phrase", name, data)


def link_target_seeds():
    # The first byte's lowest bit: the local module comes first.
    for name, data in (("remote", b"\x00XRF001A"), ("padded", b"\x00K1ABC B"), ("short", b"\x00K1ABCB"),
                       ("lower", b"\x00xrf001a"), ("local_first", b"\x01BXRF001A"),
                       ("no_remote_module", b"\x01AXRF001"), ("no_local_module", b"\x01XRF001A")):
        write("fuzz_link_target", name, data)


def access_list_seeds():
    for name, data in (("rules", b"# who may use the site\ndeny K1BAD\nallow K1*  # friends\ndeny *\n"),
                       ("addresses", b"deny 203.0.113.0/24\ndeny 2001:db8::/32\r\nallow 198.51.100.7\n"),
                       ("bad_line", b"deny K1BAD\nblock K2BAD\n"), ("bad_prefix", b"deny 203.0.113.7/24\n")):
        write("fuzz_access_list", name, data)


def sequences_seeds():
    with open(os.path.join(TOP, "examples", "announce", "voice", "sequences"), "rb") as f:
        write("fuzz_sequences", "shipped", f.read())
    for name, data in (("reordered", b"# another order\nlinked=\t{call} {module} linked_to  # so\r\n"),
                       ("bad_lines", b"linked linked_to\nlinkd = x\nid = {nope}\ntime = time_is {hour}\n"
                                     b"unlinked =\nlinked = a\nlinked = b\n")):
        write("fuzz_sequences", name, data)


def decode_seeds():
    """One datagram per file: each control datagram a decoder takes, and a near miss."""
    for name, data in (("keepalive", b"XRF123  \x00"), ("link", b"XRF456  AC\x00"), ("unlink", b"XRF456  A \x00"),
                       ("ack", b"TE1ST   BCACK\x00"), ("nak", b"TE1ST   BCNAK\x00"),
                       ("other_word", b"TE1ST   BCACX\x00")):
        write("fuzz_xrf_decode", name, data)
    login = b"\x1c\xc0\x04\x00" + b"N0ABC\x00\x00\x00" + bytes(8) + b"DV019999"
    for name, data in (("connect", b"\x05\x00\x18\x00\x01"), ("disconnect", b"\x05\x00\x18\x00\x00"),
                       ("keepalive", b"\x03\x60\x00"), ("status_lh", b"\x04\xc0\x07\x00"),
                       ("login_ok", b"\x08\xc0\x04\x00OKRW"), ("login_busy", b"\x08\xc0\x04\x00BUSY"),
                       ("notice", b"\x18\xc0\x03\x00N0XYZ   REF001 C1234"), ("login", login)):
        write("fuzz_ref_decode", name, data)
    site, refl = b"TE1ST  ", b"DCS001 "
    for name, data in (("ack", site + b" BCACK\x00"), ("nak", site + b" B NAK\x00"),
                       ("name_keepalive", refl + b" \x00"),
                       ("module_keepalive", refl + b"C " + site + b"BB\x0a\x00  "),
                       ("dropped", site + b" B\x00" + refl + b" \x00"),
                       ("connect", site + b"BBC\x00" + b"DCS001  " + b"talvex".ljust(500, b"\x00"))):
        write("fuzz_dcs_decode", name, data)


def dashboard_seeds():
    host = b"Host: 127.0.0.1:8080\r\n"
    write("fuzz_dashboard_request", "page", b"GET / HTTP/1.1\r\n" + host + b"User-Agent: x\r\n\r\n")
    write("fuzz_dashboard_request", "json_head", b"HEAD /status.json?x=1 HTTP/1.0\n" + host.replace(b"\r", b"") + b"\n")
    write("fuzz_dashboard_request", "other_host", b"GET / HTTP/1.1\r\nHost: evil.example:8080\r\n\r\n")
    write("fuzz_dashboard_request", "post", b"POST / HTTP/1.1\r\n" + host + b"Content-Length: 3\r\n\r\nx=1")
    # Commands, with the token fuzz_dashboard_request's dashboard takes.
    bearer = b"Authorization: Bearer 0123456789abcdef0123456789abcdef\r\n"

    def post(path, body, extra=b"", content_type=b"application/json"):
        return (b"POST " + path + b" HTTP/1.1\r\n" + host + extra + b"Content-Type: " + content_type +
                b"\r\nContent-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)

    form = b"application/x-www-form-urlencoded"
    write("fuzz_dashboard_request", "link_json", post(b"/api/link", b'{"module":"B","target":"XRF001A"}', bearer))
    write("fuzz_dashboard_request", "link_form", post(b"/api/link", b"module=b&target=K1ABC%20B", bearer, form))
    write("fuzz_dashboard_request", "unlink", post(b"/api/unlink", b'{"module":"C"}', bearer))
    write("fuzz_dashboard_request", "unlink_form", post(b"/api/unlink", b"module=A", bearer, form + b"; charset=utf-8"))
    write("fuzz_dashboard_request", "no_token", post(b"/api/link", b'{"module":"B","target":"XRF001A"}'))
    write("fuzz_dashboard_request", "wrong_token",
          post(b"/api/unlink", b'{"module":"B"}', b"Authorization: bearer 0123456789abcdef0123456789abcdeX\r\n"))
    write("fuzz_dashboard_request", "body_cut", post(b"/api/link", b'{"module":"B","target":"XRF001A"}', bearer)[:-9])
    write("fuzz_dashboard_request", "body_too_large", post(b"/api/link", b" " * 1025, bearer))
    write("fuzz_dashboard_request", "chunked",
          b"POST /api/unlink HTTP/1.1\r\n" + host + bearer + b"Transfer-Encoding: chunked\r\n\r\n5\r\nmodul\r\n0\r\n\r\n")
    write("fuzz_dashboard_request", "get_api", b"GET /api/link HTTP/1.1\r\n" + host + bearer + b"\r\n")
    write("fuzz_dashboard_request", "script", b"GET /control.js HTTP/1.1\r\n" + host + b"\r\n")
    write("fuzz_dashboard_request", "ipv6_host", b"GET / HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n")


if __name__ == "__main__":
    xrf_seeds()
    ref_seeds()
    dcs_seeds()
    rptr_seeds()
    file_seeds()
    link_target_seeds()
    access_list_seeds()
    sequences_seeds()
    decode_seeds()
    dashboard_seeds()
