// SPDX-License-Identifier: GPL-2.0-or-later
#include "site/voice.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "core/config.h"
#include "core/dvtool.h"
#include "core/frames.h"
#include "core/log.h"
#include "core/state.h"
#include "core/text.h"
#include "site/transmission.h"

namespace {

// A composition is at most a minute long, as an echo is.
constexpr size_t COMPOSED_MAX_FRAMES = 3000;
// A phrase file bigger than this is no phrase.
constexpr size_t PHRASE_MAX_RECORDS = COMPOSED_MAX_FRAMES + 8;
// The sequences file is a few lines; anything much bigger is not one.
constexpr size_t SEQUENCES_MAX_BYTES = 64 * 1024;

std::string voice_dir() { return std::string(cfg().ANNOUNCE_DIR) + "/voice"; }

bool exists(const std::string &path) {
    struct stat st;
    // A directory or device of that name does not count; a symbolic link to a regular file does.
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The voice bytes of a phrase file's frames, end to end; false with why.
bool read_phrase(const std::string &name, std::string &voice, std::string &why) {
    const std::string path = voice_dir() + "/" + name + ".dat";
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) {
        why = "voice/" + name + ".dat " + (errno == ENOENT ? std::string("missing") : std::strerror(errno));
        return false;
    }
    dvtool_records records;
    uint32_t count = 0;
    std::string err;
    const bool ok = dvtool_read(f, records, count, err, PHRASE_MAX_RECORDS);
    // Closed before the result is looked at, so both ways out leave no open file.
    fclose(f);
    if (!ok) {
        why = "voice/" + name + ".dat: " + err;
        return false;
    }
    voice.clear();
    for (const std::vector<unsigned char> &r : records) {
        // Records of another length, such as the header take_records puts first, are passed over.
        // One of the right length with a wrong tag or type rejects the whole file.
        if (r.size() != DSVT_VOICE_LEN) continue;
        if (std::memcmp(r.data(), "DSVT", 4) != 0 || r[DSVT_FRAME_TYPE] != FRAME_TYPE_VOICE) {
            why = "voice/" + name + ".dat: a record is no DSVT voice frame";
            return false;
        }
        voice.append(reinterpret_cast<const char *>(r.data() + DSVT_VOICE), 9);
    }
    if (voice.empty()) {
        why = "voice/" + name + ".dat holds no voice";
        return false;
    }
    return true;
}

// The phrases a number is spoken with: the whole number when a phrase of it exists, else digit by digit.
void number_phrases(int n, std::vector<std::string> &out) {
    // 45 is spoken as "45" if voice/45.dat exists, else as "4" "5"; 5 is "5", without a leading
    // zero. Only the file's existence is tested, so an unreadable 45.dat fails the composition
    // later instead of falling back to digits. n must not be negative, which voice_compose checks
    // first.
    const std::string whole = std::to_string(n);
    if (exists(voice_dir() + "/" + whole + ".dat")) {
        out.push_back(whole);
        return;
    }
    for (char c : whole) out.emplace_back(1, c);
}

// The phrases of a callsign, letter by letter; false when it holds a character no phrase speaks.
bool call_phrases(const char *call, std::vector<std::string> &out) {
    for (const char ch : call_cut(call)) {
        if (ch == ' ') continue;  // a blank inside a call is not spoken
        // Phrase files of letters are named in capitals, so "a" and "A" both ask for A.dat.
        const char c = (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 'a' + 'A') : ch;
        // out may already hold the letters before this one; the caller has to give up the whole
        // list.
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
        out.emplace_back(1, c);
    }
    return true;
}

}  // namespace

const sequence_table &voice_sequences(bool &present) {
    voice_set_state &vs = S().voice_set;
    const std::string path = voice_dir() + "/sequences";
    const file_signature sig = path_signature(path.c_str());
    // The read flag tells "never looked" from "looked and found no file", which is a signature
    // like any other.
    if (!vs.read || sig != vs.signature) {
        vs.read = true;
        // Taken before the file is read and kept even if reading fails. A change made during the
        // read shows as a new signature at the next call, and a file that cannot be read is logged
        // once, not at every call.
        vs.signature = sig;
        vs.present = false;
        vs.table = sequence_table{};
        // A changed file may fail for new reasons, so each announcement may log its failure once
        // more.
        for (bool &t : vs.told) t = false;
        std::string text;
        if (sig.exists && !read_text_file(path.c_str(), text, SEQUENCES_MAX_BYTES)) {
            log_line("Voice set: %s cannot be read (%s), the fixed files play\n", path.c_str(),
                     errno == EFBIG ? "longer than 64 KiB" : std::strerror(errno));
        } else if (sig.exists) {
            std::vector<sequence_problem> problems;
            vs.table = parse_sequences(text, problems);
            vs.present = true;
            for (const sequence_problem &p : problems)
                log_line("Voice set: line %d of %s: %s\n", p.line, path.c_str(), p.what.c_str());
        }
    }
    present = vs.present;
    // The table is refilled in place, so the reference shows new contents after a later call that
    // reads the file again.
    return vs.table;
}

// Asking sets the flag, so call it once per failure. A new phrase file does not clear it, only a
// change of the sequences file or a fresh site state.
bool voice_first_failure(sequence_kind k) {
    bool &told = S().voice_set.told[static_cast<int>(k)];
    const bool first = !told;
    told = true;
    return first;
}

// Works in three passes: the items become phrase names, each phrase is read and its frames
// counted, then everything is laid out in t. t is not touched before the last pass, so after
// no_sequence or failed it is as the caller gave it.
compose_result voice_compose(sequence_kind k, const voice_values &v, transmission &t, std::string &why) {
    bool present = false;
    const sequence &s = voice_sequences(present).of[static_cast<int>(k)];
    if (!present || !s.given) return compose_result::no_sequence;
    if (s.bad) {
        why = "its line " + std::to_string(s.line) + " in voice/sequences cannot be used";
        return compose_result::failed;
    }
    std::vector<std::string> names;
    for (const sequence_item &it : s.items) {
        switch (it.kind) {
        case item_kind::phrase: names.emplace_back(it.name); break;
        case item_kind::call:
            if (!v.call || !call_phrases(v.call, names)) {
                why = "the call cannot be spelt";
                return compose_result::failed;
            }
            break;
        case item_kind::module:
            // Capitals and digits only: unlike the call, a small letter is refused, not folded.
            if (!((v.module >= 'A' && v.module <= 'Z') || (v.module >= '0' && v.module <= '9'))) {
                why = "the module cannot be spoken";
                return compose_result::failed;
            }
            names.emplace_back(1, v.module);
            break;
        case item_kind::hour:
        case item_kind::minute: {
            const int n = it.kind == item_kind::hour ? v.hour : v.minute;
            // -1 is the default of voice_values and means that no time was given; 0 is a valid
            // hour or minute.
            if (n < 0) {
                why = "no time to speak";
                return compose_result::failed;
            }
            number_phrases(n, names);
            break;
        }
        }
    }
    // Each phrase read once, however often it is spoken.
    std::map<std::string, std::string> phrases;
    size_t frames = 0;
    for (const std::string &n : names) {
        auto it = phrases.find(n);
        if (it == phrases.end()) {
            std::string voice;
            if (!read_phrase(n, voice, why)) return compose_result::failed;
            it = phrases.emplace(n, std::move(voice)).first;
        }
        // A voice frame is 9 bytes. A phrase of 20 frames spoken twice is read once but counts 40.
        frames += it->second.size() / 9;
    }
    // At 50 frames a second 3000 frames are exactly 60 s and still pass; 3001 do not.
    if (frames > COMPOSED_MAX_FRAMES) {
        why = "longer than 60 s";
        return compose_result::failed;
    }
    t.kind = transmission_kind::composed;
    // Points into the constant table of names, so it stays valid as long as t can live.
    t.file_name = sequence_kind_name(k);
    t.frames.clear();
    t.frames.reserve(frames * 9);
    t.spoken.clear();
    for (const std::string &n : names) {
        // Every name was put in the map by the pass above, so this lookup finds it and adds
        // nothing.
        const std::string &voice = phrases[n];
        t.frames.insert(t.frames.end(), voice.begin(), voice.end());
        if (!t.spoken.empty()) t.spoken += ' ';
        t.spoken += n;
    }
    return compose_result::composed;
}

// The first call sends the header, each later one a voice frame, with t.sent as the position. 100
// frames take 101 calls: the header at sent 0, frames 0 to 99 at sent 1 to 100, and the last of
// these returns false.
bool voice_step(transmission &t) {
    const config &c = cfg();
    if (t.sent == 0) {
        log_line("sending composed %s [%s], mod:[%c], RADIO_ID=[%s]\n", t.file_name, t.spoken.c_str(), t.module,
                 t.text);
        // Drawn only now that the air is ours, and kept in t because every later frame has to
        // carry the same id.
        transmission_stream_id(t.stream_id, nullptr);
        unsigned char hdr[DSVT_HEADER_LEN];
        voice_header(hdr, c.OWNER, t.module, t.stream_id);
        transmission_send(hdr, sizeof hdr);
        ++t.sent;
        return true;
    }
    const int n = static_cast<int>(t.frames.size() / 9);
    const int k = t.sent - 1;
    // A composition without frames, as from a call that is all blanks, is over at k 0: one silent
    // frame goes out to carry the end mark.
    const bool last = k + 1 >= n;
    unsigned char slow[3];
    // Frames 0, 21, 42 and so on carry the sync pattern. The text goes once, in frames 1 to 8 as
    // next_text_frame runs from 1 to 8; the rest carry empty slow data.
    if (k % 21 == 0)
        std::memcpy(slow, SLOW_SYNC, 3);
    else if (t.has_text && t.next_text_frame <= 8)
        slow_text_triple(t.text, t.next_text_frame++, slow);
    else
        std::memcpy(slow, SLOW_EMPTY, 3);
    unsigned char voice[DSVT_VOICE_LEN];
    voice_frame(voice, t.stream_id, k, last, k < n ? &t.frames[static_cast<size_t>(k) * 9] : DVTOOL_SILENCE, slow);
    transmission_send(voice, sizeof voice);
    ++t.sent;
    if (!last) return true;
    log_line("finished sending composed %s to mod:[%c]\n", t.file_name, t.module);
    return false;
}
