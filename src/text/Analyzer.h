#pragma once

// The analyzer: raw text in, tokens out. A token is a maximal run of letters,
// marks and numbers; runs of Han, Hiragana, Katakana and Hangul become
// overlapping bigrams. Each token is then case folded and folded to ASCII (as
// set), dropped if it is a stop word, stemmed, and dropped if it is shorter or
// longer than the limits (in code points). Knows nothing of models or Python.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace rankvane::text {

enum class StopChoice { language, none, listed };

struct AnalyzerSettings {
    std::string language = "english";
    StopChoice stop_choice = StopChoice::language;
    // The words of a listed choice, sorted and without repeats.
    std::vector<std::string> stop_words;
    bool stem = true;
    bool lowercase = true;
    bool ascii_fold = false;
    std::uint64_t min_length = 1;
    std::uint64_t max_length = 40;

    bool operator==(const AnalyzerSettings& other) const;
    bool operator!=(const AnalyzerSettings& other) const { return !(*this == other); }
};

// The tokens of a batch of texts, every token's bytes in one buffer.
class AnalyzedTexts {
public:
    void add_token(std::string_view token) {
        bytes_.append(token);
        token_ends_.push_back(bytes_.size());
    }
    void end_text() { text_ends_.push_back(token_ends_.size()); }
    void append(const AnalyzedTexts& other);
    void clear();

    std::size_t size() const { return text_ends_.size(); }
    std::size_t token_count() const { return token_ends_.size(); }
    template <class Visit>
    void for_each_token(std::size_t text, Visit visit) const {
        const std::size_t first = text == 0 ? 0 : text_ends_[text - 1];
        for (std::size_t t = first; t < text_ends_[text]; ++t) {
            const std::size_t begin = t == 0 ? 0 : token_ends_[t - 1];
            visit(std::string_view(bytes_.data() + begin, token_ends_[t] - begin));
        }
    }

private:
    std::string bytes_;
    std::vector<std::size_t> token_ends_;
    std::vector<std::size_t> text_ends_;
};

class Analyzer {
public:
    // Throws std::invalid_argument for an unknown language or bad limits.
    explicit Analyzer(AnalyzerSettings settings);
    ~Analyzer();
    Analyzer(const Analyzer&) = delete;
    Analyzer& operator=(const Analyzer&) = delete;

    const AnalyzerSettings& settings() const { return settings_; }
    bool operator==(const Analyzer& other) const { return settings_ == other.settings_; }

    // Appends the tokens of each text, one text after another. Safe to call
    // from many threads at once: each call borrows its own stemmer and cache
    // of analyzed surface forms, so a form met again is not analyzed again.
    void analyze(const std::string_view* texts, std::size_t count, AnalyzedTexts& out) const;

    // "none" and every Snowball language, sorted.
    static std::vector<std::string> languages();
    // The settings as a JSON object, keys in the constructor's order; and the
    // versions of Snowball and Unicode the analysis follows.
    std::string settings_json() const;
    static std::string versions_json();

private:
    class Session;
    std::unique_ptr<Session> borrow_session() const;
    void give_back(std::unique_ptr<Session> session) const;
    void analyze_text(std::string_view text, Session& session, AnalyzedTexts& out) const;
    void emit(std::string_view surface, Session& session, AnalyzedTexts& out) const;
    void fold(std::string_view surface, std::string& out) const;
    void append_ascii_folded(char32_t code_point, std::string& out) const;

    AnalyzerSettings settings_;
    std::unordered_set<std::string> stop_set_;  // folded as tokens are
    mutable std::mutex pool_mutex_;
    mutable std::vector<std::unique_ptr<Session>> idle_sessions_;
};

}  // namespace rankvane::text
