// SPDX-License-Identifier: GPL-2.0-or-later
#include "dvtool_voice.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "core/dvtool.h"
#include "core/frames.h"
#include "core/phrase_name.h"
#include "core/text.h"
#include "dvtool_read.h"
#include "site/sequences.h"

// Carries out the dvtool subcommands that work on a voice set, a folder with one .dat file per
// phrase. dvtool_voice_command picks a cmd_ function, which checks its arguments, reports through
// fail or usage, and returns 0 or 1. Files come in through read_voice, which strips them to bare
// 9-byte voice frames; read_set does so for a whole folder. On the way out as_stream wraps such
// frames in a header and fresh numbering, and the result goes to disk through write_whole or to a
// UDP socket in cmd_play. No state is kept between commands.
const char DVTOOL_VOICE_USAGE[] =
    "  g2sim dvtool voice DIR       list the voice set in DIR/voice (DIR is ANNOUNCE_DIR) and\n"
    "                               which announcements of DIR/voice/sequences it can compose\n"
    "  g2sim dvtool trim FILE [OUT] drop the silence before the first and after the last word\n"
    "  g2sim dvtool play FILE [--module M] [--to IP:PORT] [--text TEXT] [--pace MS]\n"
    "                               play a phrase to the gateway (or g2sim listen) as talvex does\n"
    "  g2sim dvtool placeholders DIR [--frames N]\n"
    "                               write a placeholder for every phrase DIR/voice lacks\n"
    "  g2sim dvtool spoken FILE DIR which phrases of DIR/voice a saved stream is made of\n";

namespace {

using Bytes = std::vector<unsigned char>;
using Voice = std::vector<Bytes>;  // the 9 voice bytes of each frame

// What every voice set holds; the sequences may name more.
const char *const WORDS[] = {"linked_to", "unlinked",  "not_linked", "failed", "already_linked",
                             "already_unlinked", "time_is", "hours", "minutes"};

// Returns the exit status 1, so a command can report and leave in one statement; usage does the
// same for wrong arguments and points to the help.
int fail(const std::string &msg) {
    fprintf(stderr, "g2sim: %s\n", msg.c_str());
    return 1;
}

int usage(const std::string &msg) {
    fprintf(stderr, "g2sim: %s\n(g2sim --help shows the usage)\n", msg.c_str());
    return 1;
}

// Takes a decimal number only if the whole text is used up and the value lies in lo to hi: 12x
// stops at the x and is refused, and a value too big for long is caught through errno. The empty
// text is tested first because end is then still null. On failure out keeps its old value, so
// callers can preset a default.
bool number(const std::string &s, long lo, long hi, long &out) {
    char *end = nullptr;
    errno = 0;
    const long v = s.empty() ? 0 : strtol(s.c_str(), &end, 10);
    if (s.empty() || errno || *end || v < lo || v > hi) return false;
    out = v;
    return true;
}

// The voice frames of a DVTOOL file; false with err.
bool read_voice(const std::string &path, Voice &voice, std::string &err) {
    std::vector<Bytes> records;
    uint32_t count = 0;
    if (!read_dvtool(path, records, count, err)) return false;
    voice.clear();
    // Records of another length, the header among them, are passed over, so only the voice bytes
    // remain and the old numbering and slow data are lost.
    for (const Bytes &r : records)
        if (r.size() == DSVT_VOICE_LEN) voice.emplace_back(r.begin() + DSVT_VOICE, r.begin() + DSVT_VOICE + 9);
    if (voice.empty()) {
        err = "no voice frames";
        return false;
    }
    return true;
}

// The phrases of DIR/voice: name -> voice.
std::map<std::string, Voice> read_set(const std::string &dir, std::vector<std::string> &faults) {
    std::map<std::string, Voice> set;
    DIR *d = opendir((dir + "/voice").c_str());
    // A folder that cannot be opened gives an empty set and no fault; callers that care test for
    // that themselves.
    if (!d) return set;
    while (dirent *e = readdir(d)) {
        const std::string f = e->d_name;
        // Five characters is the shortest name possible: one for the phrase and four for .dat. The
        // test also keeps the size minus 4 below from wrapping round.
        if (f.size() < 5 || f.compare(f.size() - 4, 4, ".dat") != 0) continue;
        const std::string name = f.substr(0, f.size() - 4);
        // A file whose name is not a phrase word is skipped silently, while one with a good name
        // but no readable voice is listed in faults.
        if (!is_phrase_word(name.data(), name.size())) continue;
        Voice v;
        std::string err;
        if (read_voice(dir + "/voice/" + f, v, err))
            set[name] = std::move(v);
        else
            faults.push_back(f + ": " + err);
    }
    closedir(d);
    return set;
}

// Turns an item back into the way a sequence is written, with values in braces, so that the
// listing can be compared with the sequences file.
std::string item_text(const sequence_item &it) {
    switch (it.kind) {
    case item_kind::phrase: return it.name;
    case item_kind::call: return "{call}";
    case item_kind::module: return "{module}";
    case item_kind::hour: return "{hour}";
    case item_kind::minute: return "{minute}";
    }
    return "?";
}

// The phrases a sequence names itself (always spoken), and those its placeholders may
// speak (a letter or digit of a call, a module, a number).
void needed(const sequence &s, std::vector<std::string> &own, std::vector<std::string> &spelt) {
    // Keeps each name once, in order of first mention, so a phrase used twice in a sequence is
    // reported missing once.
    const auto add = [](std::vector<std::string> &to, const std::string &n) {
        if (std::find(to.begin(), to.end(), n) == to.end()) to.push_back(n);
    };
    for (const sequence_item &it : s.items) {
        switch (it.kind) {
        case item_kind::phrase: add(own, it.name); break;
        case item_kind::call:
            for (char c = 'A'; c <= 'Z'; ++c) add(spelt, std::string(1, c));
            for (char c = '0'; c <= '9'; ++c) add(spelt, std::string(1, c));
            break;
        case item_kind::module:
            for (char c = 'A'; c <= 'Z'; ++c) add(spelt, std::string(1, c));
            break;
        case item_kind::hour:
        case item_kind::minute:
            for (char c = '0'; c <= '9'; ++c) add(spelt, std::string(1, c));
            break;
        }
    }
}

bool read_text(const std::string &path, std::string &text) { return read_text_file(path.c_str(), text, 64 * 1024); }

int cmd_voice(const std::vector<std::string> &args) {
    if (args.size() != 1) return usage("dvtool voice wants the announcement folder");
    const std::string &dir = args[0];
    struct stat st;
    // Checked here because read_set would return an empty set for a missing folder, just as for an
    // empty one.
    if (stat((dir + "/voice").c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return fail(dir + "/voice: no such folder");
    std::vector<std::string> faults;
    const std::map<std::string, Voice> set = read_set(dir, faults);
    printf("voice set %s/voice: %zu phrases\n", dir.c_str(), set.size());
    for (const auto &p : set) printf("  %-20s %4zu frames %5.2f s\n", p.first.c_str(), p.second.size(), p.second.size() * 0.02);
    for (const std::string &f : faults) printf("  not a phrase: %s\n", f.c_str());
    std::string text;
    const std::string path = dir + "/voice/sequences";
    if (!read_text(path, text)) {
        printf("%s: none, every announcement plays its fixed file\n", path.c_str());
        return 0;
    }
    std::vector<sequence_problem> problems;
    const sequence_table t = parse_sequences(text, problems);
    printf("sequences %s:\n", path.c_str());
    for (const sequence_problem &p : problems) printf("  line %d: %s\n", p.line, p.what.c_str());
    for (int k = 0; k < SEQUENCE_KINDS; ++k) {
        const sequence &s = t.of[k];
        const char *name = sequence_kind_name(static_cast<sequence_kind>(k));
        // The other arm of this branch needs usable items, so a kind that is absent or bad is
        // settled here and goes no further.
        if (!s.given || s.bad) {
            printf("  %-16s %s\n", name, s.bad ? "cannot be used (see above): the fixed file plays" : "not given: the fixed file plays");
            continue;
        }
        std::string items;
        for (const sequence_item &it : s.items) items += (items.empty() ? "" : " ") + item_text(it);
        std::vector<std::string> own, spelt;
        needed(s, own, spelt);
        // The two lists weigh differently. Without a phrase the sequence names itself it cannot be
        // composed at all; without a letter or digit it fails only for values that contain it.
        // With linked_to {module}, a missing linked_to rules out the sequence, but a missing Q
        // matters only for module Q.
        std::string missing, unspelt;
        for (const std::string &n : own)
            if (!set.count(n)) missing += (missing.empty() ? "" : " ") + n;
        for (const std::string &n : spelt)
            if (!set.count(n)) unspelt += (unspelt.empty() ? "" : " ") + n;
        if (!missing.empty())
            printf("  %-16s = %s: not composed, missing: %s\n", name, items.c_str(), missing.c_str());
        else if (!unspelt.empty())
            printf("  %-16s = %s: composed, except where a value needs: %s\n", name, items.c_str(), unspelt.c_str());
        else
            printf("  %-16s = %s: composed\n", name, items.c_str());
    }
    return 0;
}

// Writes records to path whole: beside it first, then put in its place.
bool write_whole(const std::string &path, const std::vector<Bytes> &records) {
    // The temporary file lies in the same folder, so rename stays within one file system and
    // replaces the target in one step. A reader sees the old file or the new one, and a failure
    // leaves the old one as it was.
    const std::string tmp = path + ".tmp";
    if (!dvtool_write(tmp.c_str(), records)) {
        unlink(tmp.c_str());
        return false;
    }
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

// One stream as talvex writes its recordings: a header, the voice renumbered from 0, the
// sync pattern where seq is 0, the end mark on the last frame only.
std::vector<Bytes> as_stream(const Voice &voice, const std::string &owner, char module, const unsigned char sid[2],
                             const std::string &text20) {
    // The result holds one record more than there are voice frames, with the header in front: 30
    // frames give 31 records.
    std::vector<Bytes> out(1, Bytes(DSVT_HEADER_LEN));
    char own[9];
    // Pads or cuts the owner to exactly 8 characters, and the ninth byte holds the terminator:
    // dx1abc becomes DX1ABC and two blanks once raised to upper case.
    snprintf(own, sizeof own, "%-8.8s", owner.c_str());
    for (char &c : own) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    voice_header(out[0].data(), own, module, sid);
    int next_text = 1;
    for (size_t k = 0; k < voice.size(); ++k) {
        unsigned char slow[3];
        // Frames 0, 21, 42 and so on carry the sync pattern. The text goes out once in eight
        // pieces, in frames 1 to 8, and the frames after that carry the empty filler. A stream of
        // fewer than 9 frames ends before the text is complete.
        if (k % 21 == 0)
            std::memcpy(slow, SLOW_SYNC, 3);
        else if (!text20.empty() && next_text <= 8)
            slow_text_triple(text20.c_str(), next_text++, slow);
        else
            std::memcpy(slow, SLOW_EMPTY, 3);
        Bytes v(DSVT_VOICE_LEN);
        // The end mark depends on the position in the new stream, so a trimmed phrase gets it on
        // its new last frame.
        voice_frame(v.data(), sid, static_cast<int>(k), k + 1 == voice.size(), voice[k].data(), slow);
        out.push_back(std::move(v));
    }
    return out;
}

int cmd_trim(const std::vector<std::string> &args, const voice_tool_settings &st) {
    if (args.empty() || args.size() > 2) return usage("dvtool trim wants a file, and where to write it");
    const std::string &in = args[0];
    // Without OUT the file is replaced in place. That works because the input is read completely
    // before write_whole starts.
    const std::string out = args.size() == 2 ? args[1] : in;
    Voice voice;
    std::string err;
    if (!read_voice(in, voice, err)) return fail(in + ": " + err);
    // The kept part is the range from up to but not including to. With 10 frames, 3 silent at the
    // start and 2 at the end, from becomes 3 and to becomes 8, so 5 frames stay. Silence between
    // words is not touched.
    size_t from = 0, to = voice.size();
    while (from < to && is_silent_voice(voice[from].data())) ++from;
    while (to > from && is_silent_voice(voice[to - 1].data())) --to;
    // Equal bounds mean no frame had sound; stopping here keeps an all-silent file from being
    // overwritten with a stream without voice.
    if (from == to) return fail(in + ": nothing but silence");
    const Voice kept(voice.begin() + static_cast<long>(from), voice.begin() + static_cast<long>(to));
    // The module of the file's own header, else A.
    std::vector<Bytes> records;
    // The file is read a second time because read_voice drops the header. The module is the eighth
    // character of the RPT2 field and is used only if it is an upper-case letter.
    uint32_t count = 0;
    char module = 'A';
    if (read_dvtool(in, records, count, err) && !records.empty() && records[0].size() == DSVT_HEADER_LEN &&
        isupper(records[0][DSVT_RPT2 + 7]))
        module = static_cast<char>(records[0][DSVT_RPT2 + 7]);
    static const unsigned char no_stream[2] = {0, 0};
    if (!write_whole(out, as_stream(kept, st.owner, module, no_stream, "")))
        return fail("cannot write " + out + ": " + strerror(errno));
    printf("trimmed %s: kept %zu of %zu frames (%.2f s) in %s\n", in.c_str(), kept.size(), voice.size(),
           kept.size() * 0.02, out.c_str());
    return 0;
}

int cmd_play(const std::vector<std::string> &args, const voice_tool_settings &st) {
    std::string file, to_text, text;
    char module = 'A';
    long pace = 20;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        // An option that comes last has no value, fails each test that asks for one, and ends at
        // the branch for unknown or incomplete options.
        const bool has_val = i + 1 < args.size();
        if (a == "--module" && has_val) {
            const std::string &m = args[++i];
            if (m.size() != 1 || !isalpha(static_cast<unsigned char>(m[0]))) return usage("--module wants one letter");
            module = static_cast<char>(toupper(static_cast<unsigned char>(m[0])));
        } else if (a == "--to" && has_val) {
            to_text = args[++i];
        } else if (a == "--text" && has_val) {
            text = args[++i];
        } else if (a == "--pace" && has_val) {
            if (!number(args[++i], 0, 10000, pace)) return usage("--pace wants milliseconds");
        } else if (!a.empty() && a[0] == '-') {
            return usage("unknown or incomplete option " + a);
        } else if (file.empty()) {
            file = a;
        } else {
            return usage("dvtool play plays one file");
        }
    }
    if (file.empty()) return usage("dvtool play needs a file name");
    sockaddr_in to{};
    to.sin_family = AF_INET;
    // The configured gateway is the default; --to replaces address and port together.
    std::string ip = st.g2_ip;
    long port = st.g2_port;
    if (!to_text.empty()) {
        // Splits at the last colon. The port must be a number from 1 to 65535, and inet_pton below
        // checks the address part, so a host name is refused.
        const size_t colon = to_text.rfind(':');
        if (colon == std::string::npos || !number(to_text.substr(colon + 1), 1, 65535, port))
            return usage("--to wants IP:PORT");
        ip = to_text.substr(0, colon);
    }
    to.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, ip.c_str(), &to.sin_addr) != 1) return usage("--to wants IP:PORT");
    Voice voice;
    std::string err;
    // The file is read before the socket is opened, so a bad file sends nothing.
    if (!read_voice(file, voice, err)) return fail(file + ": " + err);

    std::random_device rd;
    // A random 16-bit stream id lets repeated plays be told apart. It is stored low byte first:
    // 0x1234 becomes 0x34, 0x12.
    const unsigned id = rd() & 0xFFFF;
    const unsigned char sid[2] = {static_cast<unsigned char>(id & 0xFF), static_cast<unsigned char>(id >> 8)};
    std::string t20;
    if (!text.empty()) {
        t20 = text.substr(0, 20);
        // as_stream cuts the text into pieces of a fixed 20 characters, so a shorter one is filled
        // with blanks. An empty text stays empty and means no text at all.
        t20.resize(20, ' ');
        for (char &c : t20) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    }
    const std::vector<Bytes> frames = as_stream(voice, st.owner, module, sid, t20);
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return fail(std::string("no socket: ") + strerror(errno));
    // Each send time is counted from this one start and not from the previous send, so small
    // delays do not add up. At 20 ms the header goes at once, the first voice frame at 20 ms and
    // the fiftieth at 1000 ms. A pace of 0 sends without pauses.
    const auto t0 = std::chrono::steady_clock::now();
    for (size_t i = 0; i < frames.size(); ++i) {
        std::this_thread::sleep_until(t0 + std::chrono::milliseconds(pace * static_cast<long>(i)));
        (void)sendto(fd, frames[i].data(), frames[i].size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    }
    close(fd);
    printf("played %s on module %c: %zu voice frames to %s:%ld\n", file.c_str(), module, voice.size(), ip.c_str(), port);
    return 0;
}

// A placeholder's voice: its name's first four characters, a hash of the whole name and the
// frame's number, so no two phrases or frames are alike and a hex dump shows which it is.
Bytes placeholder_voice(const std::string &name, size_t k) {
    // The multiplication wraps at 32 bits, which is well defined for an unsigned type and part of
    // how the hash mixes.
    uint32_t h = 2166136261u;
    for (char c : name) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
    Bytes v(9);
    // Bytes 0 to 3 are the name, filled with underscores when it is short: A gives A___ and hours
    // gives hour. Bytes 4 to 7 are the hash, low byte first, which separates names that begin
    // alike, such as already_linked and already_unlinked.
    for (size_t i = 0; i < 4; ++i) v[i] = static_cast<unsigned char>(i < name.size() ? name[i] : '_');
    for (size_t i = 0; i < 4; ++i) v[4 + i] = static_cast<unsigned char>(h >> (8 * i));
    v[8] = static_cast<unsigned char>(k);
    return v;
}

int cmd_placeholders(const std::vector<std::string> &args, const voice_tool_settings &st) {
    std::string dir;
    long frames = 10;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--frames" && i + 1 < args.size()) {
            if (!number(args[++i], 1, 500, frames)) return usage("--frames wants 1 to 500");
        } else if (!args[i].empty() && args[i][0] == '-') {
            return usage("unknown or incomplete option " + args[i]);
        } else if (dir.empty()) {
            dir = args[i];
        } else {
            return usage("dvtool placeholders wants one folder");
        }
    }
    if (dir.empty()) return usage("dvtool placeholders wants the announcement folder");
    const std::string vdir = dir + "/voice";
    // A folder that already exists is the normal case on a second run and not an error.
    if (mkdir(vdir.c_str(), 0755) != 0 && errno != EEXIST) return fail("cannot make " + vdir + ": " + strerror(errno));
    std::vector<std::string> names;
    // Letters and digits are what the call, module, hour and minute placeholders are spelt with.
    // With the 9 fixed words they make 45 names before the sequences file adds its own.
    for (char c = '0'; c <= '9'; ++c) names.emplace_back(1, c);
    for (char c = 'A'; c <= 'Z'; ++c) names.emplace_back(1, c);
    for (const char *w : WORDS) names.emplace_back(w);
    std::string text;
    // The sequences file is optional. Only the phrases it names are added, and the search keeps
    // one that is already listed from being made or counted twice.
    if (read_text(vdir + "/sequences", text)) {
        std::vector<sequence_problem> problems;
        const sequence_table t = parse_sequences(text, problems);
        for (const sequence &s : t.of)
            for (const sequence_item &it : s.items)
                if (it.kind == item_kind::phrase && std::find(names.begin(), names.end(), it.name) == names.end())
                    names.emplace_back(it.name);
    }
    int made = 0, kept = 0;
    static const unsigned char no_stream[2] = {0, 0};
    for (const std::string &n : names) {
        const std::string path = vdir + "/" + n + ".dat";
        struct stat sb;
        if (stat(path.c_str(), &sb) == 0) {
            ++kept;  // a phrase already there may be a recording: never replaced
            continue;
        }
        Voice v;
        for (long k = 0; k < frames; ++k) v.push_back(placeholder_voice(n, static_cast<size_t>(k)));
        // A failure ends the command, but the phrases written so far stay; the next run counts
        // them as already there and goes on with the rest.
        if (!write_whole(path, as_stream(v, st.owner, 'A', no_stream, "")))
            return fail("cannot write " + path + ": " + strerror(errno));
        ++made;
    }
    printf("placeholders in %s: %d made, %d already there\n", vdir.c_str(), made, kept);
    return 0;
}

int cmd_spoken(const std::vector<std::string> &args) {
    if (args.size() != 2) return usage("dvtool spoken wants a stream file and the announcement folder");
    Voice voice;
    std::string err;
    if (!read_voice(args[0], voice, err)) return fail(args[0] + ": " + err);
    std::vector<std::string> faults;
    const std::map<std::string, Voice> set = read_set(args[1], faults);
    // Without phrases every frame would count as unknown, so a wrong folder is reported instead.
    if (set.empty()) return fail(args[1] + "/voice holds no phrases");
    std::string out;
    size_t unknown = 0;
    // Writes a run of unmatched frames as one mark with its length: three such frames before
    // linked_to print as ?3 linked_to. It must run before a phrase is appended and once more after
    // the loop, or a run would be misplaced or lost.
    const auto flush_unknown = [&] {
        if (unknown) out += (out.empty() ? "" : " ") + std::string("?") + std::to_string(unknown);
        unknown = 0;
    };
    for (size_t at = 0; at < voice.size();) {
        const std::string *best = nullptr;
        size_t best_len = 0;
        for (const auto &p : set) {
            const Voice &v = p.second;
            // Only a phrase longer than the best so far, and one that fits in what is left of the
            // stream, is compared. If phrases of 10 and 15 frames both match here, the longer
            // wins; of two equal ones, the first by name stays.
            if (v.size() <= best_len || at + v.size() > voice.size()) continue;
            if (std::equal(v.begin(), v.end(), voice.begin() + static_cast<long>(at))) {
                best = &p.first;
                best_len = v.size();
            }
        }
        if (!best) {
            // With no match the search moves on a single frame, so a phrase that starts at any
            // later frame is still found.
            ++unknown;
            ++at;
            continue;
        }
        flush_unknown();
        out += (out.empty() ? "" : " ") + *best;
        // Skips the matched phrase whole. read_set holds no empty phrases, so this step is at
        // least 1 and the loop ends.
        at += best_len;
    }
    flush_unknown();
    printf("spoken: %s\n", out.c_str());
    return 0;
}

}  // namespace

int dvtool_voice_command(const std::string &sub, const std::vector<std::string> &args, const voice_tool_settings &st) {
    if (sub == "voice") return cmd_voice(args);
    if (sub == "trim") return cmd_trim(args, st);
    if (sub == "play") return cmd_play(args, st);
    if (sub == "placeholders") return cmd_placeholders(args, st);
    if (sub == "spoken") return cmd_spoken(args);
    // The commands return 0 or 1, so -1 cannot be mistaken for an exit status.
    return -1;
}
