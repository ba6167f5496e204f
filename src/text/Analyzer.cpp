/*
 * Cuts UTF-8 text into runs, turns each run into surface forms, and appends the token each form
 * becomes to an output buffer. A call borrows a session, which holds a stemmer, scratch buffers
 * and a table of earlier outcomes, scans its texts with it, and gives it back to a mutex-guarded
 * pool. A surface form is looked up in the table first; only an unknown one is folded, checked
 * against the stop set, stemmed and measured. Outcomes can be remembered because the settings and
 * the stop set stay fixed after construction.
 */
#include "text/Analyzer.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "text/Stemmer.h"
#include "text/StopWords.h"
#include "text/Unicode.h"

namespace rankvane::text {

// Stop words are compared in order, so equal sets match only when both lists are sorted and free
// of repeats, as the Analyzer constructor leaves them.
bool AnalyzerSettings::operator==(const AnalyzerSettings& other) const {
    return language == other.language && stop_choice == other.stop_choice && stop_words == other.stop_words &&
           stem == other.stem && lowercase == other.lowercase && ascii_fold == other.ascii_fold &&
           min_length == other.min_length && max_length == other.max_length;
}

// Ends in `other` count from its own start, so they are shifted by what this batch held before;
// both bases are therefore read before anything is added. With 5 bytes and 2 tokens here, a token
// ending at 2 there now ends at 7, and a text ending at token 1 ends at token 3.
void AnalyzedTexts::append(const AnalyzedTexts& other) {
    const std::size_t byte_base = bytes_.size();
    const std::size_t token_base = token_ends_.size();
    bytes_.append(other.bytes_);
    for (std::size_t end : other.token_ends_) token_ends_.push_back(byte_base + end);
    for (std::size_t end : other.text_ends_) text_ends_.push_back(token_base + end);
}

void AnalyzedTexts::clear() {
    bytes_.clear();
    token_ends_.clear();
    text_ends_.clear();
}

namespace {

// Counts the bytes that are not UTF-8 continuations (10xxxxxx), one per code point in well-formed
// text: C3 A9 counts 1.
std::size_t code_point_count(std::string_view text) {
    std::size_t count = 0;
    for (char byte : text) count += (static_cast<unsigned char>(byte) & 0xC0u) != 0x80u;
    return count;
}

}  // namespace

// What each surface form met so far became: an open-addressing table of
// 16-byte slots over one buffer that holds each form followed by its token,
// so a known form costs one hash, mostly one probe, and one nearby compare.
class SurfaceTable {
public:
    // Forms longer than this are analyzed every time instead of remembered,
    // so offsets into the buffer stay within 32 bits.
    static constexpr std::size_t kMaxSurfaceBytes = 1024;
    // 2^20 entries of at most 1024 + 1024 bytes fill 2^31 bytes, which a 32-bit offset can
    // address. An insert that finds this many entries empties the table and starts over.
    static constexpr std::size_t kMaxEntries = std::size_t(1) << 20;

    // The token points into the table's buffer, so it must be used before the next insert, which
    // can move or empty that buffer.
    struct Found {
        bool known;
        bool dropped;
        std::string_view token;
    };

    // Multiplying carries bits only upwards, so the last shift mixes high bits back down: the slot
    // is chosen by the low bits, while the tag comes from the upper half.
    static std::uint64_t hash_of(std::string_view surface) {
        std::uint64_t hash = 0xcbf29ce484222325ull;
        for (char c : surface) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
        return hash ^ (hash >> 29);
    }

    Found find(std::string_view surface, std::uint64_t hash) const {
        if (slots_.empty()) return {false, false, {}};
        const std::uint32_t tag = tag_of(hash);
        // An empty slot proves the form absent, because entries are never removed singly. The loop
        // ends because insert keeps at least half of the slots empty.
        for (std::size_t at = hash & mask_;; at = (at + 1) & mask_) {
            const Slot& slot = slots_[at];
            if (slot.tag == 0) return {false, false, {}};
            if (slot.tag == tag && slot.surface_length == surface.size() &&
                std::memcmp(bytes_.data() + slot.offset, surface.data(), surface.size()) == 0) {
                if (slot.token_length < 0) return {true, true, {}};
                return {true, false,
                        std::string_view(bytes_.data() + slot.offset + slot.surface_length,
                                         static_cast<std::size_t>(slot.token_length))};
            }
        }
    }

    // Remembers a form and its token (dropped: no token), when it fits.
    void insert(std::string_view surface, std::uint64_t hash, bool dropped, std::string_view token) {
        // The form must not be in the table yet: there is no check for duplicates, and emit calls
        // this only after a failed find.
        if (surface.size() > kMaxSurfaceBytes || token.size() > kMaxSurfaceBytes) return;
        if (count_ >= kMaxEntries) clear();
        // Keeps the table at most half full: with 1024 slots the 512th entry still fits (512 * 2 =
        // 1024) and the 513th doubles them. It also makes the first slots after a clear. The
        // position is taken afterwards because growing changes the mask.
        if ((count_ + 1) * 2 > slots_.size()) grow();
        std::size_t at = hash & mask_;
        while (slots_[at].tag != 0) at = (at + 1) & mask_;
        // The offset is the buffer's size before the form is appended, so the slot has to be
        // filled first.
        slots_[at] = Slot{tag_of(hash), static_cast<std::uint32_t>(bytes_.size()),
                          static_cast<std::uint32_t>(surface.size()),
                          dropped ? -1 : static_cast<std::int32_t>(token.size())};
        bytes_.append(surface);
        if (!dropped) bytes_.append(token);
        ++count_;
    }

private:
    struct Slot {
        std::uint32_t tag;  // 0: empty
        std::uint32_t offset;
        std::uint32_t surface_length;
        std::int32_t token_length;  // -1: dropped
    };
    // The low bit is forced to 1 so that no used slot carries tag 0, the mark of an empty one.
    static std::uint32_t tag_of(std::uint64_t hash) { return static_cast<std::uint32_t>(hash >> 32) | 1u; }
    void clear() {
        slots_.clear();
        bytes_.clear();
        count_ = 0;
        mask_ = 0;
    }
    void grow() {
        std::vector<Slot> old = std::move(slots_);
        // Sizes start at 1024 and double, so they stay powers of two and `size - 1` works as a
        // mask.
        slots_.assign(old.empty() ? 1024 : old.size() * 2, Slot{0, 0, 0, 0});
        mask_ = slots_.size() - 1;
        for (const Slot& slot : old) {
            if (slot.tag == 0) continue;
            const std::string_view surface(bytes_.data() + slot.offset, slot.surface_length);
            // A slot keeps only upper hash bits, so the position is worked out again from the
            // form's bytes. The buffer is untouched, and the slot can be copied with its offset.
            std::size_t at = hash_of(surface) & mask_;
            while (slots_[at].tag != 0) at = (at + 1) & mask_;
            slots_[at] = slot;
        }
    }
    std::vector<Slot> slots_;
    std::string bytes_;
    std::size_t count_ = 0;
    std::size_t mask_ = 0;
};

// A stemmer (which keeps a buffer between calls) and what each surface form
// met so far became.
class Analyzer::Session {
public:
    explicit Session(const AnalyzerSettings& settings) {
        // A null stemmer makes emit leave tokens unstemmed. "none" is a name that languages()
        // adds, not one from Snowball's list.
        if (settings.stem && settings.language != "none") stemmer = std::make_unique<Stemmer>(settings.language);
    }

    std::unique_ptr<Stemmer> stemmer;
    SurfaceTable outcomes;
    std::string folded;
    std::vector<std::size_t> unit_starts;
};

Analyzer::Analyzer(AnalyzerSettings settings) : settings_(std::move(settings)) {
    const std::vector<std::string> known = languages();
    if (std::find(known.begin(), known.end(), settings_.language) == known.end()) {
        std::string message = "Unknown language '" + settings_.language + "'; use one of:";
        for (std::size_t i = 0; i < known.size(); ++i) message += (i == 0 ? " '" : ", '") + known[i] + "'";
        throw std::invalid_argument(message + ".");
    }
    if (settings_.max_length < settings_.min_length)
        throw std::invalid_argument("max_length (" + std::to_string(settings_.max_length) +
                                    ") must be at least min_length (" + std::to_string(settings_.min_length) + ").");
    // unique drops only neighbouring repeats, so the sort must come first. Analyzers given the
    // same words in another order then compare equal.
    std::sort(settings_.stop_words.begin(), settings_.stop_words.end());
    settings_.stop_words.erase(std::unique(settings_.stop_words.begin(), settings_.stop_words.end()),
                               settings_.stop_words.end());
    if (settings_.stop_choice != StopChoice::listed) settings_.stop_words.clear();
    const std::vector<std::string> words = settings_.stop_choice == StopChoice::language
                                               ? language_stop_words(settings_.language)
                                               : settings_.stop_words;
    // Stop words are folded just as tokens are, because emit looks up the folded form. With
    // lowercasing on, a listed "The" is stored as "the" and drops "THE" too.
    std::string folded;
    for (const std::string& word : words) {
        fold(word, folded);
        stop_set_.insert(folded);
    }
}

// Defined here because destroying the pooled sessions needs the complete Session type, which the
// header only declares.
Analyzer::~Analyzer() = default;

std::vector<std::string> Analyzer::languages() {
    std::vector<std::string> names = snowball_languages();
    names.emplace_back("none");
    std::sort(names.begin(), names.end());
    return names;
}

namespace {

void append_json_string(std::string& out, std::string_view text) {
    static const char* const kHex = "0123456789abcdef";
    out.push_back('"');
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (byte < 0x20) {
            out += "\\u00";
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 15]);
        } else {
            out.push_back(c);
        }
    }
    out.push_back('"');
}

const char* json_bool(bool value) { return value ? "true" : "false"; }

}  // namespace

std::string Analyzer::settings_json() const {
    std::string out = "{\"language\": ";
    append_json_string(out, settings_.language);
    out += ", \"stopwords\": ";
    // The type of the value tells the choices apart: an array for listed words, true for the
    // language's own list, false for none.
    if (settings_.stop_choice == StopChoice::listed) {
        out.push_back('[');
        for (std::size_t i = 0; i < settings_.stop_words.size(); ++i) {
            if (i > 0) out += ", ";
            append_json_string(out, settings_.stop_words[i]);
        }
        out.push_back(']');
    } else {
        out += json_bool(settings_.stop_choice == StopChoice::language);
    }
    out += std::string(", \"stem\": ") + json_bool(settings_.stem) + ", \"lowercase\": " + json_bool(settings_.lowercase) +
           ", \"ascii_fold\": " + json_bool(settings_.ascii_fold) +
           ", \"min_length\": " + std::to_string(settings_.min_length) +
           ", \"max_length\": " + std::to_string(settings_.max_length) + "}";
    return out;
}

std::string Analyzer::versions_json() {
    return std::string("{\"snowball\": \"") + snowball_version() + "\", \"unicode\": \"" + unicode_version() + "\"}";
}

std::unique_ptr<Analyzer::Session> Analyzer::borrow_session() const {
    {
        // The lock covers only the pool; its block ends before a new session is built, so making a
        // stemmer does not hold up other threads.
        std::lock_guard<std::mutex> guard(pool_mutex_);
        if (!idle_sessions_.empty()) {
            std::unique_ptr<Session> session = std::move(idle_sessions_.back());
            idle_sessions_.pop_back();
            return session;
        }
    }
    return std::make_unique<Session>(settings_);
}

// A session returns with its table filled, for later calls to use. New ones are built only when
// the pool is empty, so it never holds more than the peak number of simultaneous calls.
void Analyzer::give_back(std::unique_ptr<Session> session) const {
    std::lock_guard<std::mutex> guard(pool_mutex_);
    idle_sessions_.push_back(std::move(session));
}

void Analyzer::analyze(const std::string_view* texts, std::size_t count, AnalyzedTexts& out) const {
    std::unique_ptr<Session> session = borrow_session();
    for (std::size_t i = 0; i < count; ++i) {
        analyze_text(texts[i], *session, out);
        out.end_text();
    }
    // Not reached when a text throws; the session is then destroyed instead of pooled.
    give_back(std::move(session));
}

void Analyzer::analyze_text(std::string_view text, Session& session, AnalyzedTexts& out) const {
    enum class Run { none, word, bigrams };
    Run run = Run::none;
    std::size_t run_start = 0;
    std::vector<std::size_t>& units = session.unit_starts;
    const auto finish_run = [&](std::size_t end) {
        if (run == Run::word) {
            emit(text.substr(run_start, end - run_start), session, out);
        } else if (run == Run::bigrams) {
            // A lone character stays a token; otherwise every pair of
            // neighbours, each character with the marks that follow it.
            units.push_back(end);
            // Two entries are one start and the end, for which the loop below would emit nothing.
            if (units.size() == 2) {
                emit(text.substr(units[0], end - units[0]), session, out);
            } else {
                // Each pair reaches from one start to the start two further on. Three characters
                // of 3 bytes give 0, 3, 6 and the end 9, hence [0, 6) and [3, 9).
                for (std::size_t u = 0; u + 2 < units.size(); ++u)
                    emit(text.substr(units[u], units[u + 2] - units[u]), session, out);
            }
        }
        run = Run::none;
    };
    std::size_t pos = 0;
    while (pos < text.size()) {
        // Most text is ASCII, whose letters and digits are word characters
        // and everything else separates: no table needed.
        const auto byte = static_cast<unsigned char>(text[pos]);
        if (byte < 0x80) {
            if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9')) {
                if (run != Run::word) {
                    // The old run must be finished before run_start changes, since finish_run
                    // still reads it.
                    finish_run(pos);
                    run = Run::word;
                    run_start = pos;
                }
            } else {
                finish_run(pos);
            }
            ++pos;
            continue;
        }
        char32_t code_point = 0;
        const std::size_t length = decode_utf8(text, pos, code_point);
        if (length == 0) {
            finish_run(pos);
            ++pos;
            continue;
        }
        const CharInfo info = char_info(code_point);
        const CharKind kind = info.kind();
        if (kind == CharKind::separator) {
            finish_run(pos);
        } else if (info.is_mark() && run != Run::none) {
            // A mark belongs to the character before it.
        } else if (is_bigram_script(kind)) {
            // The four scripts share one run, so a pair may join a Han and a Hiragana character.
            if (run != Run::bigrams) {
                finish_run(pos);
                run = Run::bigrams;
                units.clear();
            }
            units.push_back(pos);
        } else if (run != Run::word) {
            finish_run(pos);
            run = Run::word;
            run_start = pos;
        }
        pos += length;
    }
    // The text may end inside a run; with none open this does nothing.
    finish_run(text.size());
}

void Analyzer::emit(std::string_view surface, Session& session, AnalyzedTexts& out) const {
    const std::uint64_t hash = SurfaceTable::hash_of(surface);
    const SurfaceTable::Found found = session.outcomes.find(surface, hash);
    if (found.known) {
        if (!found.dropped) out.add_token(found.token);
        return;
    }
    fold(surface, session.folded);
    std::string_view token = session.folded;
    bool dropped = true;
    // Folding can leave nothing, as for a form of marks alone under ASCII folding. Stop words are
    // matched before stemming, so the set holds unstemmed words.
    if (!token.empty() && stop_set_.count(session.folded) == 0) {
        // The token may now lie in the stemmer's buffer, which the next stem call reuses;
        // add_token and insert copy it before then.
        if (session.stemmer) token = session.stemmer->stem(token);
        // The limits apply to the stem, not to the surface form; an empty stem is dropped even
        // when min_length is 0.
        const std::size_t length = code_point_count(token);
        dropped = token.empty() || length < settings_.min_length || length > settings_.max_length;
    }
    if (!dropped) out.add_token(token);
    // Drops are remembered as well, so a repeated stop word costs only the lookup.
    session.outcomes.insert(surface, hash, dropped, token);
}

// Index 0 means the code point has no ASCII folding and is written back unchanged.
void Analyzer::append_ascii_folded(char32_t code_point, std::string& out) const {
    const CharInfo info = char_info(code_point);
    if (info.is_mark()) return;
    if (info.ascii_fold() != 0)
        out.append(folding_text(info.ascii_fold()));
    else
        append_utf8(out, code_point);
}

// Case folding, then ASCII folding of what case folding gave.
void Analyzer::fold(std::string_view surface, std::string& out) const {
    out.clear();
    std::size_t pos = 0;
    while (pos < surface.size()) {
        const auto byte = static_cast<unsigned char>(surface[pos]);
        if (byte < 0x80) {
            out.push_back(static_cast<char>(settings_.lowercase && byte >= 'A' && byte <= 'Z' ? byte + 32 : byte));
            ++pos;
            continue;
        }
        char32_t code_point = 0;
        const std::size_t length = decode_utf8(surface, pos, code_point);
        if (length == 0) {  // only stop words given by the caller can hold such bytes
            out.push_back(static_cast<char>(byte));
            ++pos;
            continue;
        }
        pos += length;
        const CharInfo info = char_info(code_point);
        if (settings_.lowercase && info.case_fold() != 0) {
            const std::string_view folded = folding_text(info.case_fold());
            if (!settings_.ascii_fold) {
                out.append(folded);
                continue;
            }
            // A case folding may hold several code points, and each is ASCII folded by itself. The
            // loop relies on the table's text being well-formed UTF-8, since a length of 0 would
            // leave `at` where it is.
            std::size_t at = 0;
            while (at < folded.size()) {
                char32_t part = 0;
                at += decode_utf8(folded, at, part);
                append_ascii_folded(part, out);
            }
        } else if (settings_.ascii_fold) {
            append_ascii_folded(code_point, out);
        } else {
            out.append(surface.substr(pos - length, length));
        }
    }
}

}  // namespace rankvane::text
