// The condition of a partial index, read from the CREATE INDEX text that SQLite keeps for it.
// The text is walked token by token as SQLite reads it: quoted names ("...", `...`, [...]),
// string literals and comments are single tokens, so a bracket or a WHERE inside one of them is
// not seen as syntax. The column list is the bracketed group after the index's name; what
// follows a WHERE right after it, up to the last token, is the condition (a trailing comment,
// which SQLite keeps in the text, is not part of it).
#include "StoragePrivate.h"

namespace stistorage {
namespace {

enum class Kind { Word, Quoted, Open, Close, Other };

struct Token {
    Kind kind;
    size_t begin;
    size_t end;
};

// White space as SQLite reads it: a run begins with one of these, and a vertical tab continues a
// run but begins none (alone it is no token SQLite knows).
bool StartsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool IsSpace(char c) { return StartsSpace(c) || c == '\v'; }

bool IsWordChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' || u == '$' ||
           u >= 0x80;
}

class Tokens {
public:
    explicit Tokens(std::string_view sql) : sql_(sql) {}

    // The next token; false at the end of the text or at a quote that is never closed.
    bool Next(Token* pToken) {
        SkipSpaceAndComments();
        if (at_ >= sql_.size()) return false;
        const size_t begin = at_;
        const char c = sql_[at_];
        Kind kind = Kind::Other;
        if (c == '\'' || c == '"' || c == '`') {
            if (!SkipQuoted(c, c)) return false;
            kind = Kind::Quoted;
        } else if (c == '[') {
            if (!SkipQuoted('[', ']')) return false;
            kind = Kind::Quoted;
        } else if (IsWordChar(c)) {
            while (at_ < sql_.size() && IsWordChar(sql_[at_])) ++at_;
            kind = Kind::Word;
        } else {
            ++at_;
            kind = c == '(' ? Kind::Open : c == ')' ? Kind::Close : Kind::Other;
        }
        *pToken = Token{kind, begin, at_};
        return true;
    }

    bool broken() const { return broken_; }

private:
    void SkipSpaceAndComments() {
        while (at_ < sql_.size()) {
            if (StartsSpace(sql_[at_])) {
                ++at_;
                while (at_ < sql_.size() && IsSpace(sql_[at_])) ++at_;
            } else if (sql_.compare(at_, 2, "--") == 0) {
                const size_t end = sql_.find('\n', at_);
                at_ = end == std::string_view::npos ? sql_.size() : end + 1;
            } else if (sql_.compare(at_, 2, "/*") == 0) {
                // SQLite lets a block comment run to the end of the text.
                const size_t end = sql_.find("*/", at_ + 2);
                at_ = end == std::string_view::npos ? sql_.size() : end + 2;
            } else {
                return;
            }
        }
    }

    // A quoted token from its opening character; a doubled closing character stands for itself
    // (not inside [...], which has no escape).
    bool SkipQuoted(char open, char close) {
        ++at_;
        while (at_ < sql_.size()) {
            if (sql_[at_++] != close) continue;
            if (open == close && at_ < sql_.size() && sql_[at_] == close) {
                ++at_;
                continue;
            }
            return true;
        }
        broken_ = true;
        return false;
    }

    std::string_view sql_;
    size_t at_ = 0;
    bool broken_ = false;
};

bool IsWhere(std::string_view sql, const Token& t) {
    if (t.kind != Kind::Word || t.end - t.begin != 5) return false;
    const char* keyword = "WHERE";
    for (size_t i = 0; i < 5; ++i) {
        char c = sql[t.begin + i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != keyword[i]) return false;
    }
    return true;
}

}  // namespace

bool IndexCondition(std::string_view sql, std::string* pCondition) {
    pCondition->clear();
    Tokens tokens(sql);
    Token t{};
    // Up to the column list: CREATE [UNIQUE] INDEX [IF NOT EXISTS] name ON table (
    bool found = false;
    while (!found && tokens.Next(&t)) found = t.kind == Kind::Open;
    if (!found) return false;
    for (int depth = 1; depth > 0;) {
        if (!tokens.Next(&t)) return false;
        if (t.kind == Kind::Open) ++depth;
        if (t.kind == Kind::Close) --depth;
    }
    if (!tokens.Next(&t)) return !tokens.broken();  // no condition: a full index
    if (!IsWhere(sql, t) || !tokens.Next(&t)) return false;
    const size_t begin = t.begin;
    size_t end = t.end;
    int depth = 0;
    do {
        if (t.kind == Kind::Open) ++depth;
        if (t.kind == Kind::Close && --depth < 0) return false;
        end = t.end;
    } while (tokens.Next(&t));
    if (tokens.broken() || depth != 0) return false;
    pCondition->assign(sql.substr(begin, end - begin));
    return true;
}

}  // namespace stistorage
