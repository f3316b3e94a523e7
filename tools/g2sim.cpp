// SPDX-License-Identifier: GPL-2.0-or-later
// g2sim: a stand-in for the local G2 gateway of a talvex site, so talvex can be
// tried and tested without a radio. It listens where the gateway listens and shows
// what talvex puts on the air, sends local transmissions to talvex the way the
// gateway does, and makes and shows DVTOOL announcement files.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "command_line.h"
#include "core/frames.h"
#include "core/text.h"
#include "dvtool_read.h"
#include "dvtool_voice.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;

// This text is a printf format: the one %s takes DVTOOL_VOICE_USAGE, so every caller must pass it,
// and a literal percent sign added here would have to be written twice.
const char USAGE[] =
    "g2sim - a stand-in for the local G2 gateway of a talvex site\n"
    "\n"
    "usage:\n"
    "  g2sim listen [options]       print every stream talvex sends to the gateway\n"
    "  g2sim send [options]         send one local transmission to talvex\n"
    "  g2sim dvtool make FILE [options]\n"
    "                               write an announcement file (a header and silent voice frames)\n"
    "  g2sim dvtool print FILE...   show the records of DVTOOL files\n"
    "%s"
    "  g2sim help                   this text (also --help)\n"
    "  g2sim --version              the program name and version\n"
    "\n"
    "common options:\n"
    "  --config FILE      take addresses and OWNER from a talvex configuration file\n"
    "                     (MY_TALVEX_IP/PORT, TO_G2_EXTERNAL_IP/PORT, OWNER)\n"
    "  --owner CALL       the site's callsign (default from --config, else N0CALL)\n"
    "\n"
    "listen options:\n"
    "  --bind IP:PORT     where to listen (default TO_G2_EXTERNAL_IP:TO_G2_EXTERNAL_PORT,\n"
    "                     127.0.0.1:40000 without --config)\n"
    "  --save DIR         save every stream as DIR/stream_N_M.dat (DVTOOL)\n"
    "  --count N          stop after N streams\n"
    "  --timeout SEC      stop after SEC seconds\n"
    "  --idle MS          a stream silent this long ends without end mark (default 1000)\n"
    "  --verbose          print every voice frame too\n"
    "  Stops on Ctrl-C / SIGTERM as well. Prints one START line per header and one END\n"
    "  line per stream: module (8th character of rpt2), callsigns, frame count, whether the\n"
    "  end mark came, and the slow-data text. Exit status 2 when --count was not reached.\n"
    "\n"
    "send options:\n"
    "  --to IP:PORT       talvex's address (default MY_TALVEX_IP:MY_TALVEX_PORT,\n"
    "                     127.0.0.1:18997 without --config)\n"
    "  --from IP[:PORT]   the gateway's address to send from (default TO_G2_EXTERNAL_IP,\n"
    "                     127.0.0.1 without --config; any port)\n"
    "  --module M         module the transmission was heard on (rpt1's 8th character; default B)\n"
    "  --ur CALL          YOUR call (default CQCQCQ); '_' stands for a space, e.g. _______U\n"
    "  --my CALL          MY call (default OWNER)\n"
    "  --sfx SFX          MY suffix (default four spaces)\n"
    "  --rpt1 CALL        default OWNER with the module letter\n"
    "  --rpt2 CALL        default OWNER with G (addressed to the gateway)\n"
    "  --flags XX:XX:XX   the three header flag bytes in hex (default 00:00:00)\n"
    "  --file FILE.dat    voice frames from a DVTOOL file (its headers are skipped)\n"
    "  --frames N         otherwise N silent voice frames (default 21)\n"
    "  --text TEXT        slow-data text (up to 20 characters) in the voice frames\n"
    "  --long             send 32-byte voice frames instead of 29-byte ones\n"
    "  --pace MS          milliseconds between frames (default 20)\n"
    "\n"
    "dvtool make options:\n"
    "  --frames N         silent voice frames after the header (default 30)\n"
    "  --module M         module letter in the header's rpt2 (default A)\n"
    "  --text TEXT        slow-data text in the voice frames (talvex writes its own)\n";

// The nine voice bytes that silent_voice puts into every frame it makes.
const unsigned char SILENCE[9] = {0x9E, 0x8D, 0x32, 0x88, 0x26, 0x1A, 0x3F, 0x61, 0xE8};
// Slow data for frames that are not sync frames when no text was given.
const unsigned char FILLER[3] = {0x66, 0x66, 0x66};
constexpr int SUPERFRAME = 21;  // a sync frame every 21 voice frames; seq counts 0..20

// The handler does nothing but set this flag, because little else may be done inside a signal
// handler. cmd_listen tests it on each pass of its loop and then ends its streams in the normal
// way.
volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

// Returns the exit status 1 itself, so a command can report and leave in one statement.
int usage_error(const std::string &msg) {
    fprintf(stderr, "g2sim: %s\n(g2sim --help shows the usage)\n", msg.c_str());
    return 1;
}

// Filled in three layers: these defaults, then read_config for every --config in order, then
// --owner. g2_ip has two uses: listen binds to it, and send uses it as its source address.
struct Settings {
    std::string owner = "N0CALL";
    std::string talvex_ip = "127.0.0.1";
    int talvex_port = 18997;
    std::string g2_ip = "127.0.0.1";
    int g2_port = 40000;
};

// Reduces the kinds of number fault to yes or no, since the callers word their own messages.
bool parse_int(const std::string &s, long lo, long hi, long &out) {
    return whole_number(s, lo, hi, out) == number_fault::none;
}

// The keys g2sim needs from talvex's configuration, by talvex's line and comment rules.
bool read_config(const std::string &path, Settings &st, std::string &err) {
    std::string text;
    if (!read_text_file(path.c_str(), text)) {
        err = "cannot read " + path;
        return false;
    }
    for (const key_value &kv : key_value_lines(text)) {
        const std::string key(trim_blanks(kv.key)), val(trim_blanks(kv.value));
        long n = 0;
        // An empty value keeps what st already holds. When a key appears twice, the later line
        // wins.
        if (key == "OWNER" && !val.empty()) st.owner = val;
        if (key == "MY_TALVEX_IP" && !val.empty()) st.talvex_ip = val;
        if (key == "TO_G2_EXTERNAL_IP" && !val.empty()) st.g2_ip = val;
        // A port that does not parse within the range is passed over without an error, and the
        // earlier value stays in force.
        if (key == "MY_TALVEX_PORT" && parse_int(val, 1, 65535, n)) st.talvex_port = static_cast<int>(n);
        if (key == "TO_G2_EXTERNAL_PORT" && parse_int(val, 1, 65535, n)) st.g2_port = static_cast<int>(n);
    }
    return true;
}

// "IP" or "IP:PORT"; port stays as given when absent (and may not be absent when required).
bool parse_addr(const std::string &s, bool port_required, sockaddr_in &a) {
    std::string ip = s;
    // The port starts from what the caller already put into a, so a must be initialised before the
    // call. cmd_send passes port 0 here, which makes a plain IP mean any port.
    long port = ntohs(a.sin_port);
    const size_t colon = s.rfind(':');
    if (colon != std::string::npos) {
        ip = s.substr(0, colon);
        // Port 0 is accepted; in a bind it asks the system to choose a free port.
        if (!parse_int(s.substr(colon + 1), 0, 65535, port)) return false;
    } else if (port_required) {
        return false;
    }
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    // inet_pton takes only a dotted IPv4 address, so a host name makes this false. By then the
    // family and port in a have already been changed, so a caller must not go on with a after a
    // failure.
    return inet_pton(AF_INET, ip.c_str(), &a.sin_addr) == 1;
}

// Builds an address from Settings values, with the port converted to network byte order. Port 0
// leaves the choice of port to bind.
sockaddr_in make_addr(const std::string &ip, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    return a;
}

std::string addr_text(const sockaddr_in &a) {
    // The question mark is what gets printed if inet_ntop cannot convert the address.
    char ip[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

// A callsign field: upper case, '_' for a space, cut or filled with spaces to n characters.
std::string call_field(const std::string &s, size_t n) {
    // Starting with n spaces does the filling: a short input overwrites only the front. For
    // example "_______u" with n = 8 becomes seven spaces and U. Slow-data texts also pass through
    // here with n = 20, so they too become upper case and lose their underscores.
    std::string out(n, ' ');
    for (size_t i = 0; i < n && i < s.size(); ++i) {
        // The cast to unsigned char is required, as toupper is undefined for negative char values.
        const char c = s[i] == '_' ? ' ' : static_cast<char>(std::toupper(static_cast<unsigned char>(s[i])));
        out[i] = c;
    }
    return out;
}

// The site callsign with a module letter in the eighth place.
std::string call_module(const std::string &owner, char m) {
    std::string f = call_field(owner, 8);
    // Always the eighth character, whatever the callsign's length: "N0CALL" with B gives "N0CALL
    // B", and a callsign of eight characters has its last one replaced.
    f[7] = m;
    return f;
}

// Replaces every unprintable byte, zero bytes included, with a question mark. The result therefore
// keeps its full length when printed through %s, and received bytes cannot break up an output
// line.
std::string printable(const unsigned char *p, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += std::isprint(p[i]) ? static_cast<char>(p[i]) : '?';
    return s;
}

// Collects the 20-character slow-data text: blocks 0x40..0x43 of five characters,
// each spread over two voice frames that carry no sync pattern.
class SlowText {
public:
    // Takes the three slow-data bytes of each voice frame, in stream order. The first half of a
    // block carries its number and two characters, the second half the other three. Unscrambled
    // 0x41 'L' 'L' followed by 'O' ' ' ' ' fills text positions 5 to 9 with "LLO  ".
    void feed(const unsigned char *slow) {
        // A sync frame returns before pending_ is touched, so a block whose halves lie on either
        // side of a sync is still joined.
        if (std::memcmp(slow, SLOW_SYNC, 3) == 0) return;
        unsigned char d[3];
        for (int i = 0; i < 3; ++i) d[i] = slow[i] ^ SLOW_SCRAMBLE[i];
        if (pending_ < 0) {
            // While no block is open, only the four text markers count; fillers and other slow
            // data are dropped here. This range also limits pending_ to 0..3, which keeps the
            // writes below inside text_.
            if (d[0] >= 0x40 && d[0] <= 0x43) {
                pending_ = d[0] - 0x40;
                half_[0] = d[1];
                half_[1] = d[2];
            }
            return;
        }
        // Block 3 starts at 15 and ends at 19, the last place in text_. The second half has no
        // marker of its own, so whatever non-sync triple comes next is taken as that half.
        unsigned char *t = text_ + 5 * pending_;
        t[0] = half_[0];
        t[1] = half_[1];
        std::memcpy(t + 2, d, 3);
        seen_ = true;
        pending_ = -1;
    }
    // Becomes true after one complete block. It separates a received text made of spaces from no
    // text at all, since both would read as 20 spaces.
    bool seen() const { return seen_; }
    // Blocks that never arrived show as spaces, and a block sent again overwrites its earlier
    // content.
    std::string text() const { return printable(text_, 20); }

private:
    unsigned char text_[20] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                               ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    unsigned char half_[2] = {0, 0};
    // Number of the block whose second half is awaited, or -1 when the next triple should open a
    // block.
    int pending_ = -1;
    bool seen_ = false;
};

// ---------------------------------------------------------------- DVTOOL files

bool write_dvtool(const std::string &path, const std::vector<Bytes> &records) {
    // Layout: "DVTOOL", the record count in four bytes, then each record behind its length in two
    // bytes, all numbers low byte first. An existing file is replaced.
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return false;
    unsigned char prefix[10] = {'D', 'V', 'T', 'O', 'O', 'L', 0, 0, 0, 0};
    const uint32_t n = static_cast<uint32_t>(records.size());
    // With 31 records the four bytes are 1F 00 00 00.
    for (int i = 0; i < 4; ++i) prefix[6 + i] = static_cast<unsigned char>(n >> (8 * i));
    bool ok = fwrite(prefix, 1, sizeof prefix, f) == sizeof prefix;
    for (const Bytes &r : records) {
        const unsigned char lw[2] = {static_cast<unsigned char>(r.size() & 0xFF),
                                     static_cast<unsigned char>(r.size() >> 8)};
        // After the first failed write ok stays false and the remaining records are skipped, but
        // the loop still runs on to the fclose.
        ok = ok && fwrite(lw, 1, 2, f) == 2 && fwrite(r.data(), 1, r.size(), f) == r.size();
    }
    // fclose stands first so that the file is closed even after a failed write. Its result matters
    // too, because buffered data may only reach the disk at this point.
    return fclose(f) == 0 && ok;
}

// Builds the header of an announcement file. Here rpt2 carries the module and rpt1 the G, the
// reverse of the defaults in cmd_send, where the transmission is addressed to the gateway.
Bytes dsvt_header(const std::string &owner, char module) {
    // The zero fill also supplies the values of the fields not set below, such as the flags and
    // the stream ID.
    Bytes h(DSVT_HEADER_LEN, 0);
    std::memcpy(h.data(), "DSVT", 4);
    h[DSVT_FRAME_TYPE] = FRAME_TYPE_HEADER;
    h[DSVT_STREAM_KIND] = STREAM_KIND_VOICE;
    h[DSVT_AUX + 1] = 0x01;
    h[DSVT_SEQ] = 0x80;
    std::memcpy(&h[DSVT_RPT2], call_module(owner, module).data(), 8);
    std::memcpy(&h[DSVT_RPT1], call_module(owner, 'G').data(), 8);
    std::memcpy(&h[DSVT_UR], "CQCQCQ  ", 8);
    std::memcpy(&h[DSVT_MY], call_field(owner, 8).data(), 8);
    std::memcpy(&h[DSVT_SFX], "    ", 4);
    // Has to come last: the checksum depends on the fields filled in above, and a later change to
    // them would make crc_ok report the header as bad.
    header_crc(h.data());
    return h;
}

// voice (9 bytes) and slow_data (3 bytes) of n silent frames, with a text when one is given.
std::vector<Bytes> silent_voice(int n, const std::string &text) {
    // With a text and n = 21, frame 0 is a sync, frames 1 to 8 carry the eight parts of the text,
    // and frames 9 to 20 use part number 0. next_text is not reset at a sync, so the text goes out
    // once per stream and needs at least nine frames to be complete.
    std::vector<Bytes> out;
    const std::string t20 = text.empty() ? std::string() : call_field(text, 20);
    int next_text = 1;
    for (int i = 0; i < n; ++i) {
        // Each entry is nine voice bytes followed directly by three slow-data bytes, the same
        // order as in the packets, so callers copy all 12 in one go.
        Bytes v(12);
        std::memcpy(v.data(), SILENCE, 9);
        if (i % SUPERFRAME == 0) {
            std::memcpy(&v[9], SLOW_SYNC, 3);
        } else if (!t20.empty()) {
            slow_text_triple(t20.c_str(), next_text <= 8 ? next_text : 0, &v[9]);
            ++next_text;
        } else {
            std::memcpy(&v[9], FILLER, 3);
        }
        out.push_back(std::move(v));
    }
    return out;
}

std::string hex(const unsigned char *p, size_t n, const char *sep) {
    std::string s;
    // Room for two hex digits and the closing zero; snprintf would cut off anything longer.
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        snprintf(b, sizeof b, "%02x", p[i]);
        // The separator goes before every byte except the first, so 0A FF with ":" gives "0a:ff".
        if (i) s += sep;
        s += b;
    }
    return s;
}

// Reads fixed offsets of a DSVT header, so h must point to a whole one. The strings made for the
// arguments live until the snprintf call is over, which is what keeps their c_str pointers valid.
std::string header_text(const unsigned char *h) {
    char line[256];
    snprintf(line, sizeof line,
             "streamID=%d,%d module=%c rpt2=[%.8s] rpt1=[%.8s] ur=[%.8s] my=[%.8s] sfx=[%.4s] flags=%s",
             h[DSVT_STREAMID], h[DSVT_STREAMID + 1], std::isprint(h[DSVT_RPT2 + 7]) ? h[DSVT_RPT2 + 7] : '?',
             printable(h + DSVT_RPT2, 8).c_str(), printable(h + DSVT_RPT1, 8).c_str(),
             printable(h + DSVT_UR, 8).c_str(), printable(h + DSVT_MY, 8).c_str(),
             printable(h + DSVT_SFX, 4).c_str(), hex(h + DSVT_FLAGS, 3, ":").c_str());
    return line;
}

// Recomputes the checksum on a copy, because header_crc writes its result into the buffer it is
// given and would overwrite the received bytes that are to be compared.
bool crc_ok(const unsigned char *h) {
    unsigned char c[DSVT_HEADER_LEN];
    std::memcpy(c, h, sizeof c);
    header_crc(c);
    return c[DSVT_CRC] == h[DSVT_CRC] && c[DSVT_CRC + 1] == h[DSVT_CRC + 1];
}

int dvtool_make(const std::vector<std::string> &args, const Settings &st) {
    std::string file, text;
    long frames = 30;
    char module = 'A';
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        // An option that stands last without its value fails this test and falls through to the
        // branch for a leading '-', which reports it as incomplete. The price is that a file name
        // cannot start with '-'.
        const bool has_val = i + 1 < args.size();
        if (a == "--frames" && has_val) {
            if (!parse_int(args[++i], 1, 10000, frames)) return usage_error("--frames wants 1 to 10000");
        } else if (a == "--module" && has_val) {
            const std::string &m = args[++i];
            if (m.size() != 1) return usage_error("--module wants one letter");
            module = static_cast<char>(std::toupper(static_cast<unsigned char>(m[0])));
        } else if (a == "--text" && has_val) {
            text = args[++i];
        } else if (!a.empty() && a[0] == '-') {
            return usage_error("unknown or incomplete option " + a);
        } else if (file.empty()) {
            file = a;
        } else {
            return usage_error("dvtool make writes one file");
        }
    }
    if (file.empty()) return usage_error("dvtool make needs a file name");

    // The header must be the first record, ahead of the voice frames appended below.
    std::vector<Bytes> records{dsvt_header(st.owner, module)};
    const std::vector<Bytes> voice = silent_voice(static_cast<int>(frames), text);
    for (size_t i = 0; i < voice.size(); ++i) {
        Bytes v(DSVT_VOICE_LEN, 0);
        std::memcpy(v.data(), "DSVT", 4);
        v[DSVT_FRAME_TYPE] = FRAME_TYPE_VOICE;
        v[DSVT_STREAM_KIND] = STREAM_KIND_VOICE;
        v[DSVT_AUX + 1] = 0x01;
        // The sequence number starts again at 0 every 21 frames, in step with the sync frames of
        // silent_voice. The default 30 frames end with i = 29, which is sequence 8 plus the end
        // mark.
        v[DSVT_SEQ] = static_cast<unsigned char>(i % SUPERFRAME);
        if (i + 1 == voice.size()) v[DSVT_SEQ] |= SEQ_END;
        std::memcpy(&v[DSVT_VOICE], voice[i].data(), 12);
        records.push_back(std::move(v));
    }
    if (!write_dvtool(file, records)) {
        fprintf(stderr, "g2sim: cannot write %s: %s\n", file.c_str(), strerror(errno));
        return 1;
    }
    printf("wrote %s: 1 header, %ld voice frames\n", file.c_str(), frames);
    return 0;
}

int dvtool_print(const std::vector<std::string> &files) {
    if (files.empty()) return usage_error("dvtool print needs a file name");
    // One failing file sets this to 1 for good, yet the remaining files are still shown.
    int status = 0;
    for (const std::string &file : files) {
        std::vector<Bytes> records;
        uint32_t count_field = 0;
        std::string err;
        const bool ok = read_dvtool(file, records, count_field, err);
        // Not a DVTOOL file at all (missing, unreadable, too short, another kind): only why.
        if (!ok && records.empty() && err.rfind("record", 0) != 0) {
            printf("%s: error: %s\n", file.c_str(), err.c_str());
            status = 1;
            continue;
        }
        // The header's count field and the number of records actually read are printed side by
        // side, so a difference between them is visible.
        printf("%s: count field %u, %zu records\n", file.c_str(), count_field, records.size());
        SlowText text;
        int n = 0;
        for (const Bytes &r : records) {
            ++n;
            const unsigned char *p = r.data();
            // Used only for the remark at the end of the line; the record is printed either way.
            const bool dsvt = std::memcmp(p, "DSVT", 4) == 0 && p[DSVT_STREAM_KIND] == STREAM_KIND_VOICE &&
                              (p[DSVT_FRAME_TYPE] == FRAME_TYPE_HEADER || p[DSVT_FRAME_TYPE] == FRAME_TYPE_VOICE);
            // The record's length alone decides how it is shown, not its frame type byte. Anything
            // that is not header length is laid out as a voice record.
            if (r.size() == DSVT_HEADER_LEN) {
                printf("%4d header %s crc=%s%s\n", n, header_text(p).c_str(), crc_ok(p) ? "ok" : "bad",
                       dsvt ? "" : " (not a DSVT voice record)");
            } else {
                const unsigned char *s = p + DSVT_SLOW_DATA;
                text.feed(s);
                printf("%4d voice seq=0x%02x%s voice=%s slow=%s%s%s\n", n, p[DSVT_SEQ],
                       (p[DSVT_SEQ] & SEQ_END) ? " (end)" : "", hex(p + DSVT_VOICE, 9, "").c_str(),
                       hex(s, 3, " ").c_str(), std::memcmp(s, SLOW_SYNC, 3) == 0 ? " (sync)" : "",
                       dsvt ? "" : " (not a DSVT voice record)");
            }
        }
        if (text.seen()) printf("text=[%s]\n", text.text().c_str());
        // For a file that breaks off inside a record, the reason comes after the records that
        // could be read.
        if (!ok) {
            printf("error: %s\n", err.c_str());
            status = 1;
        }
    }
    return status;
}

// ---------------------------------------------------------------- listen

struct Stream {
    int number = 0;
    // The stream ID as its two bytes in packet order, kept for the END line.
    unsigned char sid[2] = {0, 0};
    // Stays false for a stream whose header was lost and which was opened by a voice frame.
    bool has_header = false;
    unsigned char header[DSVT_HEADER_LEN] = {};
    int frames = 0;
    bool end = false;
    SlowText text;
    // All frames in DSVT form, header first when there is one, ready for write_dvtool.
    std::vector<Bytes> records;
    // Time of the latest activity, which expire compares with the idle limit.
    Clock::time_point last;
};

// Sorts incoming frames into streams by their stream ID, so several can run at once. frame opens a
// stream at the first frame with an unknown ID; finish closes it, either at the end mark or
// through expire.
class Listener {
public:
    Listener(std::string save_dir, bool verbose) : save_dir_(std::move(save_dir)), verbose_(verbose) {}

    // Expects f in DSVT layout, whatever form the datagram had. A length of DSVT_HEADER_LEN means
    // a header and any other length a voice frame, so the caller must check the frame first.
    void frame(const unsigned char *f, int len, const sockaddr_in &from) {
        // The low byte comes first: ID bytes 34 12 (hex) give key 0x1234.
        const unsigned key = f[DSVT_STREAMID] | f[DSVT_STREAMID + 1] << 8;
        auto it = open_.find(key);
        if (len == DSVT_HEADER_LEN) {
            // Returning here prevents a second START line and a second header record. It also
            // leaves the last-activity time alone, so repeated headers do not keep a silent stream
            // open.
            if (it != open_.end() && it->second.has_header) return;  // a repeated header
            if (it == open_.end()) it = open_.emplace(key, Stream{}).first;
            Stream &s = it->second;
            start(s, f);
            s.has_header = true;
            std::memcpy(s.header, f, sizeof s.header);
            // Inserted at the front, because voice frames may already be stored when the header
            // arrives late.
            s.records.emplace(s.records.begin(), f, f + len);
            printf("START stream=%d %s from=%s\n", s.number, header_text(f).c_str(), addr_text(from).c_str());
            return;
        }
        // A voice frame with no open stream still starts one, so a transmission with a lost header
        // is counted and reported too.
        if (it == open_.end()) {
            it = open_.emplace(key, Stream{}).first;
            start(it->second, f);
        }
        Stream &s = it->second;
        s.last = Clock::now();
        ++s.frames;
        s.records.emplace_back(f, f + len);
        s.text.feed(f + DSVT_SLOW_DATA);
        if (verbose_)
            printf("  frame stream=%d seq=0x%02x voice=%s slow=%s\n", s.number, f[DSVT_SEQ],
                   hex(f + DSVT_VOICE, 9, "").c_str(), hex(f + DSVT_SLOW_DATA, 3, " ").c_str());
        if (f[DSVT_SEQ] & SEQ_END) {
            s.end = true;
            // finish erases the stream, so s and it are invalid from here on and nothing may use
            // them afterwards. A later frame with the same ID opens a new stream.
            finish(it);
        }
    }

    // Ends streams that fell silent (all of them when idle_ms is negative).
    void expire(int idle_ms) {
        const auto now = Clock::now();
        for (auto it = open_.begin(); it != open_.end();) {
            // The next position is fetched before finish erases the current one. Erasing from a
            // std::map leaves iterators to other entries valid, so the walk can go on.
            auto next = std::next(it);
            if (idle_ms < 0 || now - it->second.last >= std::chrono::milliseconds(idle_ms)) finish(it);
            it = next;
        }
    }

    // Counts closed streams only; cmd_listen compares it with --count.
    int finished() const { return finished_; }

private:
    void start(Stream &s, const unsigned char *f) {
        s.number = ++numbered_;
        std::memcpy(s.sid, f + DSVT_STREAMID, 2);
        // Setting the time here too lets a stream that consists of nothing but a header run into
        // the idle limit.
        s.last = Clock::now();
    }

    // The one way out for a stream: prints its END line, saves it if asked, counts it and removes
    // it from open_. The iterator must point to an open stream and is invalid after the call.
    void finish(std::map<unsigned, Stream>::iterator it) {
        Stream &s = it->second;
        const char module = s.has_header && std::isprint(s.header[DSVT_RPT2 + 7]) ? s.header[DSVT_RPT2 + 7] : '?';
        const std::string text = s.text.seen() ? "[" + s.text.text() + "]" : "none";
        if (s.has_header) {
            printf("END stream=%d streamID=%d,%d module=%c rpt2=[%.8s] rpt1=[%.8s] ur=[%.8s] my=[%.8s] frames=%d end=%s "
                   "text=%s\n",
                   s.number, s.sid[0], s.sid[1], module, printable(s.header + DSVT_RPT2, 8).c_str(),
                   printable(s.header + DSVT_RPT1, 8).c_str(), printable(s.header + DSVT_UR, 8).c_str(),
                   printable(s.header + DSVT_MY, 8).c_str(), s.frames, s.end ? "yes" : "no", text.c_str());
        } else {
            printf("END stream=%d streamID=%d,%d module=? (no header) frames=%d end=%s text=%s\n", s.number, s.sid[0],
                   s.sid[1], s.frames, s.end ? "yes" : "no", text.c_str());
        }
        if (!save_dir_.empty()) {
            const std::string path =
                save_dir_ + "/stream_" + std::to_string(s.number) + "_" + std::string(1, module) + ".dat";
            // A failed save is only reported; the stream still counts as finished and listening
            // goes on.
            if (write_dvtool(path, s.records))
                printf("saved %s\n", path.c_str());
            else
                printf("cannot save %s: %s\n", path.c_str(), strerror(errno));
        }
        ++finished_;
        // Last on purpose, since s refers to the entry being erased.
        open_.erase(it);
    }

    // Empty means that streams are not saved.
    std::string save_dir_;
    bool verbose_;
    // Only streams that have not ended, keyed by the 16-bit stream ID.
    std::map<unsigned, Stream> open_;
    int numbered_ = 0;
    int finished_ = 0;
};

int cmd_listen(const std::vector<std::string> &args, const Settings &st) {
    std::string save_dir, bind_text;
    // For count and timeout 0 means no limit. The parsers below refuse 0, so that meaning comes
    // only from leaving the option out.
    long count = 0, timeout = 0, idle = 1000;
    bool verbose = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        const bool has_val = i + 1 < args.size();
        if (a == "--bind" && has_val) {
            bind_text = args[++i];
        } else if (a == "--save" && has_val) {
            save_dir = args[++i];
        } else if (a == "--count" && has_val) {
            if (!parse_int(args[++i], 1, 1000000, count)) return usage_error("--count wants a positive number");
        } else if (a == "--timeout" && has_val) {
            if (!parse_int(args[++i], 1, 86400 * 365, timeout)) return usage_error("--timeout wants seconds");
        } else if (a == "--idle" && has_val) {
            if (!parse_int(args[++i], 1, 3600000, idle)) return usage_error("--idle wants milliseconds");
        } else if (a == "--verbose" || a == "-v") {
            verbose = true;
        } else {
            return usage_error("unknown or incomplete option " + a);
        }
    }
    // The configured address comes first and --bind then replaces it whole, as it must name both
    // IP and port.
    sockaddr_in addr = make_addr(st.g2_ip, st.g2_port);
    if (!bind_text.empty() && !parse_addr(bind_text, true, addr)) return usage_error("--bind wants IP:PORT");
    // Checked before the socket is opened, so a wrong directory is noticed at the start and not
    // when the first stream ends.
    if (!save_dir.empty()) {
        struct stat sb;
        if (stat(save_dir.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode))
            return usage_error("--save: " + save_dir + " is not a directory");
    }

    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
        fprintf(stderr, "g2sim: cannot bind %s: %s\n", addr_text(addr).c_str(), strerror(errno));
        if (fd >= 0) close(fd);
        return 1;
    }
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    // Both signals only set g_stop. A poll they interrupt returns -1, which the loop treats like a
    // wait without data before its condition sees the flag.
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    printf("listening on %s\n", addr_text(addr).c_str());
    Listener listener(save_dir, verbose);
    const auto deadline = Clock::now() + std::chrono::seconds(timeout);
    while (!g_stop && (count == 0 || listener.finished() < count)) {
        if (timeout > 0 && Clock::now() >= deadline) break;
        pollfd p{fd, POLLIN, 0};
        // The 50 ms limit keeps the loop turning without traffic, so that the deadline, the stop
        // flag and the idle check are all looked at about 20 times a second.
        const int r = poll(&p, 1, 50);
        if (r > 0) {
            unsigned char buf[2048];
            sockaddr_in from{};
            socklen_t fl = sizeof from;
            const ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fl);
            if (n > 0) {
                const int len = static_cast<int>(n);
                // Large enough for either result of the conversion, a header being the longer one.
                unsigned char dsvt[DSVT_HEADER_LEN];
                // Three packet forms are recognised and each is brought to plain DSVT before it
                // reaches the listener: the first is passed as it is, the second is converted, and
                // the third has the DSVT part inside it picked out.
                if (is_xrf_stream_frame(buf, len)) {
                    listener.frame(buf, len, from);
                } else if (is_dstr_frame(buf, len)) {
                    // The conversion runs while the arguments are evaluated, so dsvt is filled
                    // before frame reads it, and its return value serves as the length.
                    listener.frame(dsvt, dstr_to_dsvt(buf, len, dsvt), from);
                } else if (is_ref_stream_frame(buf, len)) {
                    // len covers the whole packet, so it is translated into the length of the DSVT
                    // part that starts at REF_DSVT.
                    listener.frame(buf + REF_DSVT, len == REF_HEADER_LEN ? DSVT_HEADER_LEN : DSVT_VOICE_LEN, from);
                } else {
                    printf("ignored %d-byte datagram from %s\n", len, addr_text(from).c_str());
                }
            }
        }
        // Runs on every pass, with or without a datagram, so one busy stream cannot hold back the
        // idle end of another.
        listener.expire(static_cast<int>(idle));
    }
    // Closes what is still open, so these streams get their END line and file as well. They also
    // count towards --count in the exit status below.
    listener.expire(-1);
    close(fd);
    printf("stopped after %d streams\n", listener.finished());
    return count > 0 && listener.finished() < count ? 2 : 0;
}

// ---------------------------------------------------------------- send

int cmd_send(const std::vector<std::string> &args, const Settings &st) {
    // Callsigns left empty here get their defaults further down, where the owner and the module
    // are both known.
    std::string to_text, from_text, ur = "CQCQCQ", my, sfx, rpt1, rpt2, file, text;
    char module = 'B';
    long frames = 21, pace = 20;
    bool longer = false;
    unsigned char flags[3] = {0, 0, 0};
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        const bool has_val = i + 1 < args.size();
        if (a == "--to" && has_val) {
            to_text = args[++i];
        } else if (a == "--from" && has_val) {
            from_text = args[++i];
        } else if (a == "--module" && has_val) {
            const std::string &m = args[++i];
            if (m.size() != 1) return usage_error("--module wants one letter");
            module = static_cast<char>(std::toupper(static_cast<unsigned char>(m[0])));
        } else if (a == "--ur" && has_val) {
            ur = args[++i];
        } else if (a == "--my" && has_val) {
            my = args[++i];
        } else if (a == "--sfx" && has_val) {
            sfx = args[++i];
        } else if (a == "--rpt1" && has_val) {
            rpt1 = args[++i];
        } else if (a == "--rpt2" && has_val) {
            rpt2 = args[++i];
        } else if (a == "--flags" && has_val) {
            unsigned f0, f1, f2;
            char tail;
            // The extra %c catches trailing characters: "40:00:00" yields 3 conversions and
            // passes, "40:00:00x" yields 4 and is refused. The range checks are needed because %x
            // accepts more than two digits.
            if (sscanf(args[++i].c_str(), "%x:%x:%x%c", &f0, &f1, &f2, &tail) != 3 || f0 > 255 || f1 > 255 ||
                f2 > 255)
                return usage_error("--flags wants XX:XX:XX in hex");
            flags[0] = static_cast<unsigned char>(f0);
            flags[1] = static_cast<unsigned char>(f1);
            flags[2] = static_cast<unsigned char>(f2);
        } else if (a == "--file" && has_val) {
            file = args[++i];
        } else if (a == "--frames" && has_val) {
            if (!parse_int(args[++i], 1, 100000, frames)) return usage_error("--frames wants 1 to 100000");
        } else if (a == "--text" && has_val) {
            text = args[++i];
        } else if (a == "--pace" && has_val) {
            if (!parse_int(args[++i], 0, 10000, pace)) return usage_error("--pace wants milliseconds");
        } else if (a == "--long") {
            longer = true;
        } else {
            return usage_error("unknown or incomplete option " + a);
        }
    }

    sockaddr_in to = make_addr(st.talvex_ip, st.talvex_port);
    if (!to_text.empty() && !parse_addr(to_text, true, to)) return usage_error("--to wants IP:PORT");
    // Port 0 lets the system choose the source port unless --from names one.
    sockaddr_in from = make_addr(st.g2_ip, 0);
    if (!from_text.empty() && !parse_addr(from_text, false, from)) return usage_error("--from wants IP or IP:PORT");

    // voice and slow_data of every frame
    std::vector<Bytes> voice;
    // With --file the number of frames comes from the file, and --frames has no effect.
    if (!file.empty()) {
        std::vector<Bytes> records;
        uint32_t count_field = 0;
        std::string err;
        if (!read_dvtool(file, records, count_field, err)) {
            fprintf(stderr, "g2sim: %s: %s\n", file.c_str(), err.c_str());
            return 1;
        }
        // Headers are left out by their length. From DSVT_VOICE to the record's end come the nine
        // voice and three slow-data bytes, the same 12-byte form that silent_voice returns.
        for (const Bytes &r : records)
            if (r.size() == DSVT_VOICE_LEN) voice.emplace_back(r.begin() + DSVT_VOICE, r.end());
        if (voice.empty()) {
            fprintf(stderr, "g2sim: %s holds no voice frames\n", file.c_str());
            return 1;
        }
        if (!text.empty()) {
            const std::string t20 = call_field(text, 20);
            int next_text = 1;
            for (Bytes &v : voice) {
                // Sync frames keep their bytes and use up no text part. All other slow data of the
                // recording is replaced: the first eight such frames get the text, later ones part
                // number 0.
                if (std::memcmp(&v[9], SLOW_SYNC, 3) == 0) continue;
                slow_text_triple(t20.c_str(), next_text <= 8 ? next_text : 0, &v[9]);
                ++next_text;
            }
        }
    } else {
        voice = silent_voice(static_cast<int>(frames), text);
    }

    std::random_device rd;
    std::mt19937 rng(rd());
    // One ID for the whole transmission, drawn at random so that separate runs are unlikely to be
    // taken for the same stream.
    const unsigned sid = rng() & 0xFFFF;
    unsigned cntr = rng() & 0xFFFF;

    // Writes the fields common to header and voice packets. Each call uses up one counter value,
    // so it must be called once per packet, in sending order.
    auto dstr_start = [&](unsigned char *d, unsigned char type) {
        std::memcpy(d, "DSTR", 4);
        // The counter is stored high byte first, while the stream ID below has its low byte first:
        // 0x1234 becomes 12 34 as a counter and 34 12 as an ID.
        d[DSTR_CNTR] = static_cast<unsigned char>(cntr >> 8);
        d[DSTR_CNTR + 1] = static_cast<unsigned char>(cntr & 0xFF);
        // Wraps from 0xFFFF to 0 to stay within its two bytes.
        cntr = (cntr + 1) & 0xFFFF;
        d[DSTR_FIXED] = 0x73;
        d[DSTR_FIXED + 1] = 0x12;
        d[DSTR_FIXED + 2] = 0x00;
        d[DSTR_TYPE] = type;
        d[DSTR_STREAM_KIND] = STREAM_KIND_VOICE;
        d[DSTR_AUX] = 0x00;
        d[DSTR_AUX + 1] = 0x01;
        d[DSTR_AUX + 2] = 0x00;
        d[DSTR_STREAMID] = static_cast<unsigned char>(sid & 0xFF);
        d[DSTR_STREAMID + 1] = static_cast<unsigned char>(sid >> 8);
    };

    unsigned char hdr[DSTR_HEADER_LEN] = {};
    dstr_start(hdr, 0x30);
    hdr[DSTR_SEQ] = 0x80;
    std::memcpy(hdr + DSTR_FLAGS, flags, 3);
    const std::string f_rpt2 = rpt2.empty() ? call_module(st.owner, 'G') : call_field(rpt2, 8);
    const std::string f_rpt1 = rpt1.empty() ? call_module(st.owner, module) : call_field(rpt1, 8);
    const std::string f_ur = call_field(ur, 8);
    const std::string f_my = call_field(my.empty() ? st.owner : my, 8);
    const std::string f_sfx = call_field(sfx, 4);
    std::memcpy(hdr + DSTR_RPT2, f_rpt2.data(), 8);
    std::memcpy(hdr + DSTR_RPT1, f_rpt1.data(), 8);
    std::memcpy(hdr + DSTR_UR, f_ur.data(), 8);
    std::memcpy(hdr + DSTR_MY, f_my.data(), 8);
    std::memcpy(hdr + DSTR_SFX, f_sfx.data(), 4);
    // Covers everything from the flags up to the checksum itself, so all callsign fields have to
    // be in place before this line. The result is stored low byte first.
    const uint16_t crc = crc_x25(hdr + DSTR_FLAGS, DSTR_CRC - DSTR_FLAGS);
    hdr[DSTR_CRC] = static_cast<unsigned char>(crc & 0xFF);
    hdr[DSTR_CRC + 1] = static_cast<unsigned char>(crc >> 8);

    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    // Binding to the gateway's address is what makes the packets arrive at talvex as if the
    // gateway had sent them; that address must therefore exist on this machine.
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr *>(&from), sizeof from) != 0) {
        fprintf(stderr, "g2sim: cannot bind %s: %s\n", addr_text(from).c_str(), strerror(errno));
        if (fd >= 0) close(fd);
        return 1;
    }
    socklen_t fl = sizeof from;
    // Replaces a port of 0 with the one the system chose, so that the closing line shows the real
    // source address.
    getsockname(fd, reinterpret_cast<sockaddr *>(&from), &fl);
    // The result of sendto is dropped, so the transmission keeps its timing and runs to its end
    // whether or not talvex is there to receive it.
    auto send = [&](const unsigned char *d, size_t n) {
        (void)sendto(fd, d, n, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    };

    const auto t0 = Clock::now();
    send(hdr, sizeof hdr);
    for (size_t i = 0; i < voice.size(); ++i) {
        // Each time is worked out from t0 and not from the previous frame, so small delays do not
        // add up. At 20 ms the third voice frame (i = 2) is due 60 ms after the header. With pace
        // 0 all frames go out at once.
        std::this_thread::sleep_until(t0 + std::chrono::milliseconds(pace * static_cast<long>(i + 1)));
        // Sized for the long form, which holds either kind; the send below passes only the length
        // in use. A fresh zeroed buffer per frame keeps unset bytes at zero.
        unsigned char v[DSTR_VOICE_LONG_LEN] = {};
        dstr_start(v, longer ? 0x16 : 0x13);
        // Numbered by position, so the sequence numbers stored in a DVTOOL file are not used, nor
        // is its end mark: the last frame sent gets one here.
        v[DSTR_SEQ] = static_cast<unsigned char>(i % SUPERFRAME);
        if (i + 1 == voice.size()) v[DSTR_SEQ] |= SEQ_END;
        std::memcpy(v + (longer ? DSTR_VOICE_LONG : DSTR_VOICE), voice[i].data(), 12);
        send(v, longer ? DSTR_VOICE_LONG_LEN : DSTR_VOICE_LEN);
    }
    close(fd);
    // The ID is printed as low byte, high byte, the same order as in the START and END lines of
    // listen.
    printf("sent streamID=%d,%d rpt2=[%s] rpt1=[%s] ur=[%s] my=[%s] sfx=[%s] frames=%zu from %s to %s\n", sid & 0xFF,
           sid >> 8, f_rpt2.c_str(), f_rpt1.c_str(), f_ur.c_str(), f_my.c_str(), f_sfx.c_str(), voice.size(),
           addr_text(from).c_str(), addr_text(to).c_str());
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    // Lines reach a pipe at once, so a user or a test sees them as they happen.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        // Without arguments the usage is an error: it goes to stderr with status 1, while help
        // asked for goes to stdout with status 0.
        fprintf(stderr, USAGE, DVTOOL_VOICE_USAGE);
        return 1;
    }
    // These options work at any position, before the command is even looked at, so --help after a
    // half-typed command still shows the usage.
    for (const std::string &a : args) {
        if (a == "--help" || a == "-h") {
            printf(USAGE, DVTOOL_VOICE_USAGE);
            return 0;
        }
        if (a == "--version") {
            print_version("g2sim");
            return 0;
        }
    }
    const std::string cmd = args[0];
    if (cmd == "help") {
        printf(USAGE, DVTOOL_VOICE_USAGE);
        return 0;
    }
    args.erase(args.begin());

    // --config and --owner apply to every command; the rest is the command's own.
    Settings st;
    std::string owner;
    std::vector<std::string> rest;
    for (size_t i = 0; i < args.size(); ++i) {
        // Taken out wherever they stand after the command. If the value is missing, the word goes
        // on into rest for the command to deal with.
        if (args[i] == "--config" && i + 1 < args.size()) {
            std::string err;
            if (!read_config(args[++i], st, err)) return usage_error(err);
        } else if (args[i] == "--owner" && i + 1 < args.size()) {
            owner = args[++i];
        } else {
            rest.push_back(args[i]);
        }
    }
    // Applied after the loop, so --owner beats the OWNER of a configuration file even when
    // --config comes later on the line.
    if (!owner.empty()) st.owner = owner;

    if (cmd == "listen") return cmd_listen(rest, st);
    if (cmd == "send") return cmd_send(rest, st);
    if (cmd == "dvtool") {
        const char *subs = "make, print, voice, trim, play, placeholders or spoken";
        if (rest.empty()) return usage_error(std::string("dvtool wants ") + subs);
        const std::string sub = rest[0];
        rest.erase(rest.begin());
        if (sub == "make") return dvtool_make(rest, st);
        if (sub == "print") return dvtool_print(rest);
        const int status = dvtool_voice_command(sub, rest, {st.owner, st.g2_ip, st.g2_port});
        // A negative status means the subcommand was not recognised there either; anything else is
        // the exit status of a command that ran.
        if (status >= 0) return status;
        return usage_error(std::string("dvtool wants ") + subs + ", not " + sub);
    }
    return usage_error("unknown command " + cmd);
}
