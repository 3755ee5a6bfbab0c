#include "SettingsKeyScan.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

namespace keyscan {

namespace {

namespace fs = std::filesystem;

// The text without comments; string and character literals stay as they are, and so do the
// line breaks of block comments (for the line numbers of the report).
std::string WithoutComments(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const char c = s[i];
        if (c == '"' || c == '\'') {
            size_t j = i + 1;
            while (j < s.size() && s[j] != c && s[j] != '\n') j += s[j] == '\\' ? 2 : 1;
            out.append(s, i, j + 1 - i);
            i = j + 1;
        } else if (s.compare(i, 2, "//") == 0) {
            i = s.find('\n', i);
            if (i == std::string::npos) break;
        } else if (s.compare(i, 2, "/*") == 0) {
            const size_t end = s.find("*/", i + 2);
            const size_t stop = end == std::string::npos ? s.size() : end + 2;
            for (size_t k = i; k < stop; ++k) {
                if (s[k] == '\n') out.push_back('\n');
            }
            i = stop;
        } else {
            out.push_back(c);
            ++i;
        }
    }
    return out;
}

// The section a component reads its own keys from: its name, but for the component manager and
// the start-up shell.
std::string FolderSection(const std::string& folder) {
    if (folder == "Components/CM" || folder == "Platforms/Linux/VelmoraControl") return "ComponentManager";
    return fs::path(folder).filename().string();
}

bool IsIdentifierChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

std::string Trim(const std::string& s) {
    const size_t first = s.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return "";
    return s.substr(first, s.find_last_not_of(" \t\r\n") + 1 - first);
}

// Skips a string or character literal that starts at i; the index after it.
size_t SkipLiteral(const std::string& t, size_t i) {
    const char quote = t[i];
    size_t j = i + 1;
    while (j < t.size() && t[j] != quote) j += t[j] == '\\' ? 2 : 1;
    return j + 1;
}

// The arguments of the call (or the rows of the initialiser) whose bracket is at open, split at
// the commas of its own level; the index of its closing bracket in *pClose.
std::vector<std::string> Arguments(const std::string& t, size_t open, size_t* pClose = nullptr) {
    std::vector<std::string> args;
    std::string current;
    int depth = 0;
    for (size_t i = open; i < t.size();) {
        const char c = t[i];
        if (c == '"' || c == '\'') {
            const size_t end = SkipLiteral(t, i);
            current.append(t, i, end - i);
            i = end;
            continue;
        }
        if (c == '(' || c == '[' || c == '{') {
            if (depth++ > 0) current.push_back(c);
        } else if (c == ')' || c == ']' || c == '}') {
            if (--depth == 0) {
                if (!Trim(current).empty() || !args.empty()) args.push_back(Trim(current));
                if (pClose != nullptr) *pClose = i;
                return args;
            }
            current.push_back(c);
        } else if (c == ',' && depth == 1) {
            args.push_back(Trim(current));
            current.clear();
        } else {
            current.push_back(c);
        }
        ++i;
    }
    return {};
}

std::vector<std::string> Identifiers(const std::string& expression) {
    std::vector<std::string> names;
    for (size_t i = 0; i < expression.size();) {
        if (expression[i] == '"' || expression[i] == '\'') {
            i = SkipLiteral(expression, i);
        } else if (IsIdentifierChar(expression[i]) && std::isdigit(static_cast<unsigned char>(expression[i])) == 0) {
            size_t j = i;
            while (j < expression.size() && IsIdentifierChar(expression[j])) ++j;
            names.push_back(expression.substr(i, j - i));
            i = j;
        } else {
            ++i;
        }
    }
    return names;
}

// The parts of an expression between the top-level occurrences of the separator (outside
// brackets and literals).
std::vector<std::string> SplitTopLevel(const std::string& e, char separator) {
    std::vector<std::string> parts;
    std::string current;
    int depth = 0;
    for (size_t i = 0; i < e.size();) {
        const char c = e[i];
        if (c == '"' || c == '\'') {
            const size_t end = SkipLiteral(e, i);
            current.append(e, i, end - i);
            i = end;
            continue;
        }
        if (c == '(' || c == '[' || c == '{') ++depth;
        if (c == ')' || c == ']' || c == '}') --depth;
        if (c == separator && depth == 0) {
            parts.push_back(Trim(current));
            current.clear();
        } else {
            current.push_back(c);
        }
        ++i;
    }
    parts.push_back(Trim(current));
    return parts;
}

// A top-level choice "c ? a : b": its two branches.
bool SplitChoice(const std::string& e, std::string* pA, std::string* pB) {
    int depth = 0, pending = 0;
    size_t question = std::string::npos;
    for (size_t i = 0; i < e.size(); ++i) {
        const char c = e[i];
        if (c == '"' || c == '\'') {
            i = SkipLiteral(e, i) - 1;
        } else if (c == '(' || c == '[' || c == '{') {
            ++depth;
        } else if (c == ')' || c == ']' || c == '}') {
            --depth;
        } else if (depth == 0 && c == ':' && i + 1 < e.size() && e[i + 1] == ':') {
            ++i;  // a scope, not a branch
        } else if (depth == 0 && c == '?') {
            if (pending++ == 0) question = i;
        } else if (depth == 0 && c == ':' && pending > 0 && --pending == 0) {
            *pA = Trim(e.substr(question + 1, i - question - 1));
            *pB = Trim(e.substr(i + 1));
            return true;
        }
    }
    return false;
}

size_t SkipSpace(const std::string& t, size_t i) {
    while (i < t.size() && std::isspace(static_cast<unsigned char>(t[i])) != 0) ++i;
    return i;
}

// The expression without what does not change the text it names: enclosing brackets, a
// ".c_str()" or ".data()", a conversion to std::string or a cast.
std::string Bare(std::string e) {
    static const std::regex kWrapper(R"re(^(?:std::string(?:_view)?|static_cast<[^<>]*>|const_cast<[^<>]*>)\s*[({])re");
    for (;;) {
        e = Trim(e);
        bool changed = false;
        for (const char* suffix : {".c_str()", ".data()"}) {
            const std::string s(suffix);
            if (e.size() > s.size() && e.compare(e.size() - s.size(), s.size(), s) == 0) {
                e = e.substr(0, e.size() - s.size());
                changed = true;
            }
        }
        // A cut ("text.substr(0, n)") keeps the form of the text.
        const size_t cut = e.rfind(".substr");
        if (cut != std::string::npos && cut > 0) {
            const size_t open = SkipSpace(e, cut + 7);
            size_t close = 0;
            if (open < e.size() && e[open] == '(' && (Arguments(e, open, &close), close == e.size() - 1)) {
                e = e.substr(0, cut);
                changed = true;
            }
        }
        std::smatch m;
        if (std::regex_search(e, m, kWrapper)) {
            size_t close = 0;
            const std::vector<std::string> inner = Arguments(e, static_cast<size_t>(m.length() - 1), &close);
            if (inner.size() == 1 && close == e.size() - 1) {
                e = inner[0];
                changed = true;
            }
        }
        if (!e.empty() && e.front() == '(') {
            size_t close = 0;
            const std::vector<std::string> inner = Arguments(e, 0, &close);
            if (inner.size() == 1 && close == e.size() - 1) {
                e = inner[0];
                changed = true;
            }
        }
        if (!changed) return e;
    }
}

// A function defined in a source: its name, the names of its parameters and its body.
struct Function {
    std::string name;  // empty for a lambda
    std::vector<std::string> parameters;
    size_t bodyOpen = 0, bodyClose = 0;
    size_t captureOpen = 0;  // a lambda's '['
};

std::vector<Function> Functions(const std::string& t) {
    static const std::set<std::string> kNotFunctions{"if", "for", "while", "switch", "catch", "return", "sizeof"};
    std::vector<Function> functions;
    std::vector<size_t> opens;
    std::vector<std::pair<size_t, size_t>> bodies;  // open -> close
    for (size_t i = 0; i < t.size(); ++i) {
        if (t[i] == '"' || t[i] == '\'') {
            i = SkipLiteral(t, i) - 1;
        } else if (t[i] == '{') {
            opens.push_back(i);
        } else if (t[i] == '}' && !opens.empty()) {
            bodies.emplace_back(opens.back(), i);
            opens.pop_back();
        }
    }
    for (const auto& [open, close] : bodies) {
        // Back over "const", "noexcept", "override" to the parameter list's ')'.
        size_t at = open;
        for (;;) {
            while (at > 0 && std::isspace(static_cast<unsigned char>(t[at - 1])) != 0) --at;
            size_t word = at;
            while (word > 0 && IsIdentifierChar(t[word - 1])) --word;
            const std::string w = t.substr(word, at - word);
            if (w != "const" && w != "noexcept" && w != "override" && w != "final") break;
            at = word;
        }
        if (at == 0 || t[at - 1] != ')') continue;
        int depth = 0;
        size_t paren = at - 1;
        for (;; --paren) {
            if (t[paren] == ')') ++depth;
            if (t[paren] == '(' && --depth == 0) break;
            if (paren == 0) break;
        }
        if (t[paren] != '(') continue;
        size_t end = paren;
        while (end > 0 && std::isspace(static_cast<unsigned char>(t[end - 1])) != 0) --end;
        size_t start = end;
        while (start > 0 && IsIdentifierChar(t[start - 1])) --start;
        Function f;
        f.name = t.substr(start, end - start);
        if (f.name.empty()) {
            // A lambda: its capture list stands right before its parameters.
            if (end == 0 || t[end - 1] != ']') continue;
            const size_t capture = t.rfind('[', end - 1);
            if (capture == std::string::npos) continue;
            f.captureOpen = capture;
        } else if (kNotFunctions.count(f.name) != 0) {
            continue;
        }
        for (const std::string& parameter : Arguments(t, paren)) {
            std::string declaration = parameter.substr(0, parameter.find('='));
            const std::vector<std::string> names = Identifiers(declaration);
            f.parameters.push_back(names.empty() ? "" : names.back());
        }
        f.bodyOpen = open;
        f.bodyClose = close;
        functions.push_back(std::move(f));
    }
    return functions;
}

// The innermost function (lambdas left out unless asked for) whose body holds the position, or
// null.
const Function* Enclosing(const std::vector<Function>& functions, size_t position, bool bLambdas = false) {
    const Function* inner = nullptr;
    for (const Function& f : functions) {
        if (f.name.empty() && !bLambdas) continue;
        if (f.bodyOpen < position && position < f.bodyClose && (inner == nullptr || f.bodyOpen > inner->bodyOpen)) {
            inner = &f;
        }
    }
    return inner;
}

// The value assigned from at on: up to the ';', ',' or closing bracket that ends it.
std::string ValueFrom(const std::string& t, size_t at) {
    int depth = 0;
    size_t i = at;
    for (; i < t.size(); ++i) {
        const char c = t[i];
        if (c == '"' || c == '\'') {
            i = SkipLiteral(t, i) - 1;
        } else if (c == '(' || c == '[' || c == '{') {
            ++depth;
        } else if (c == ')' || c == ']' || c == '}') {
            if (depth-- == 0) break;
        } else if (depth == 0 && (c == ';' || c == ',')) {
            break;
        }
    }
    return Trim(t.substr(at, i - at));
}

// A parameter declaration ("const char* pszKey", "RTS_I32 iDefault = 0") rather than an argument.
bool IsDeclaration(const std::string& argument) {
    static const std::regex kDeclaration(
        R"re(^(?:[A-Za-z_][\w:]*(?:<[^()]*>)?[\s\*&]+)+[A-Za-z_]\w*(?:\s*\[\s*\w*\s*\])?\s*(?:=[^()]*)?$)re");
    return std::regex_match(argument, kDeclaration);
}

// The name at the position is the one a struct or class definition gives ("class Setting {").
bool IsTypeDefinition(const std::string& t, size_t position) {
    size_t end = position;
    while (end > 0 && std::isspace(static_cast<unsigned char>(t[end - 1])) != 0) --end;
    size_t start = end;
    while (start > 0 && IsIdentifierChar(t[start - 1])) --start;
    const std::string word = t.substr(start, end - start);
    return word == "class" || word == "struct" || word == "enum";
}

size_t LineOf(const std::string& t, size_t position) {
    return 1 + static_cast<size_t>(std::count(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(position), '\n'));
}

// A key as far as the scan knows it: its text, '*' where a number or a name known only at run
// time goes, and marks that stand for a parameter of the function that read it (filled in at
// the calls of that function).
using Template = std::string;
constexpr char kSectionEnd = '\x03';  // between the section and the key of a read
constexpr char kMarkOpen = '\x01';
constexpr char kMarkClose = '\x02';
constexpr size_t kMostAlternatives = 64;

Template Mark(const std::string& function, size_t parameter) {
    return std::string(1, kMarkOpen) + function + '#' + std::to_string(parameter) + kMarkClose;
}

// The function of the last mark in the template (the innermost function the evaluation passed
// through: its calls give the others' values); "" when it has none.
std::string MarkedFunction(const Template& t) {
    const size_t open = t.rfind(kMarkOpen);
    if (open == std::string::npos) return "";
    return t.substr(open + 1, t.find('#', open) - open - 1);
}

// The template with the marks of the function's parameters replaced by their values at a call.
std::vector<Template> Substitute(const Template& t, const std::string& function,
                                 const std::vector<std::vector<Template>>& values) {
    std::vector<Template> out = {""};
    for (size_t i = 0; i < t.size();) {
        if (t[i] != kMarkOpen) {
            for (Template& o : out) o.push_back(t[i]);
            ++i;
            continue;
        }
        const size_t close = t.find(kMarkClose, i);
        const std::string mark = t.substr(i + 1, close - i - 1);
        const size_t hash = mark.find('#');
        const size_t parameter = std::stoul(mark.substr(hash + 1));
        std::vector<Template> choices = {t.substr(i, close + 1 - i)};  // another function's mark stays
        if (mark.substr(0, hash) == function) {
            choices = parameter < values.size() ? values[parameter] : std::vector<Template>{"*"};
        }
        std::vector<Template> next;
        for (const Template& o : out) {
            for (const Template& c : choices) {
                if (next.size() < kMostAlternatives) next.push_back(o + c);
            }
        }
        out = std::move(next);
        i = close + 1;
    }
    return out;
}

// Every combination of one alternative of each part, joined.
std::vector<Template> Concatenation(const std::vector<std::vector<Template>>& parts) {
    std::vector<Template> out = {""};
    for (const std::vector<Template>& part : parts) {
        std::vector<Template> next;
        for (const Template& o : out) {
            for (const Template& p : part) {
                if (next.size() < kMostAlternatives) next.push_back(o + p);
            }
        }
        out = std::move(next);
    }
    return out;
}

// A key text with no character of its own: it says nothing of the key.
bool HasNoText(const std::string& key) { return key.find_first_not_of("*.") == std::string::npos; }

// The arguments of the call at the position (the bracket after the name) and the called name.
bool CallAt(const std::string& t, size_t open, std::vector<std::string>* pArgs) {
    if (open >= t.size() || t[open] != '(') return false;
    *pArgs = Arguments(t, open);
    return true;
}

// The positions in t where name stands as a word of its own.
std::vector<size_t> WordsIn(const std::string& t, const std::string& name, size_t from = 0,
                            size_t to = std::string::npos) {
    std::vector<size_t> at;
    to = std::min(to, t.size());
    for (size_t i = t.find(name, from); i != std::string::npos && i + name.size() <= to; i = t.find(name, i + 1)) {
        if ((i > 0 && IsIdentifierChar(t[i - 1])) ||
            (i + name.size() < t.size() && IsIdentifierChar(t[i + name.size()]))) {
            continue;
        }
        at.push_back(i);
    }
    return at;
}

// The word that ends right before the position (blanks skipped).
std::string WordBefore(const std::string& t, size_t position) {
    size_t end = position;
    while (end > 0 && std::isspace(static_cast<unsigned char>(t[end - 1])) != 0) --end;
    size_t start = end;
    while (start > 0 && IsIdentifierChar(t[start - 1])) --start;
    return t.substr(start, end - start);
}

bool IsName(const std::string& e) {
    if (e.empty() || std::isdigit(static_cast<unsigned char>(e[0])) != 0) return false;
    return std::all_of(e.begin(), e.end(), IsIdentifierChar);
}

// A member or a static of a component: "name_", "m_key", "s_key", "g_key".
bool IsOwnName(const std::string& e) {
    return IsName(e) && (e.back() == '_' || (e.size() > 2 && e[1] == '_' && std::strchr("msg", e[0]) != nullptr));
}

// "a.b", "a->b", "rows[i].b": the member named last.
bool IsMemberAccess(const std::string& e, std::string* pMember) {
    static const std::regex kMember(R"re(^(?:[A-Za-z_]\w*(?:\[[^\]]*\])?\s*(?:\.|->)\s*)+([A-Za-z_]\w*)$)re");
    std::smatch m;
    if (!std::regex_match(e, m, kMember)) return false;
    *pMember = m[1];
    return true;
}

// The bracket of the call whose arguments hold the position, and (when asked) the place of the
// argument the position stands in; npos when the statement ends first or no call's bracket
// opens there.
size_t CallOpenBefore(const std::string& t, size_t at, size_t* pIndex = nullptr) {
    int depth = 0;
    size_t open = at, index = 0;
    while (open > 0) {
        --open;
        if (t[open] == ')' || t[open] == ']' || t[open] == '}') ++depth;
        if (t[open] == '(' || t[open] == '[' || t[open] == '{') {
            if (depth == 0) break;
            --depth;
        }
        if (depth == 0 && t[open] == ',') ++index;
        if (depth == 0 && t[open] == ';') return std::string::npos;
    }
    if (t[open] != '(') return std::string::npos;
    if (pIndex != nullptr) *pIndex = index;
    return open;
}

// "object.member" or "object->member" of a plain name: the object's name and the member's.
bool IsObjectMember(const std::string& e, std::string* pObject, std::string* pMember) {
    static const std::regex kObjectMember(R"re(^([A-Za-z_]\w*)\s*(?:\.|->)\s*([A-Za-z_]\w*)$)re");
    std::smatch m;
    if (!std::regex_match(e, m, kObjectMember)) return false;
    *pObject = m[1];
    *pMember = m[2];
    return true;
}

// The arguments of a template's angle brackets that open at open ("<kSpec, 2>"), split at the
// commas of their own level; none when the brackets do not close.
std::vector<std::string> AngleArguments(const std::string& t, size_t open) {
    int depth = 0;
    for (size_t i = open; i < t.size(); ++i) {
        if (t[i] == '<') ++depth;
        if (t[i] == '>' && --depth == 0) return SplitTopLevel(t.substr(open + 1, i - open - 1), ',');
        if (t[i] == ';' || t[i] == '{') break;
    }
    return {};
}

// "name(arguments)" as the whole expression.
bool IsCall(const std::string& e, std::string* pName, std::vector<std::string>* pArgs) {
    size_t i = 0;
    while (i < e.size() && IsIdentifierChar(e[i])) ++i;
    const size_t open = SkipSpace(e, i);
    if (i == 0 || open >= e.size() || e[open] != '(') return false;
    size_t close = 0;
    *pArgs = Arguments(e, open, &close);
    if (close != e.size() - 1) return false;
    *pName = e.substr(0, i);
    return true;
}

// "names[i]": an element of the array named.
bool IsElement(const std::string& e, std::string* pArray) {
    static const std::regex kElement(R"re(^([A-Za-z_]\w*)\s*\[[^\[\]]*\]$)re");
    std::smatch m;
    if (!std::regex_match(e, m, kElement)) return false;
    *pArray = m[1];
    return true;
}

// "Type(arguments).member": a member of an object made for the expression.
bool IsTemporaryMember(const std::string& e, std::string* pType, std::vector<std::string>* pArgs,
                       std::string* pMember) {
    size_t i = 0;
    while (i < e.size() && IsIdentifierChar(e[i])) ++i;
    const size_t open = SkipSpace(e, i);
    if (i == 0 || open >= e.size() || e[open] != '(') return false;
    size_t close = 0;
    *pArgs = Arguments(e, open, &close);
    size_t dot = SkipSpace(e, close + 1);
    if (dot >= e.size() || e[dot] != '.') return false;
    const std::string member = Trim(e.substr(dot + 1));
    if (!IsName(member)) return false;
    *pType = e.substr(0, i);
    *pMember = member;
    return true;
}

class KeyScan {
public:
    explicit KeyScan(std::vector<Source> sources) : sources_(std::move(sources)) {
        for (Source& s : sources_) functions_.push_back(Functions(s.text));
        ReadConstants();
        ScanGetters();
        FollowReaders();
        AddUnreadConstants();
    }

    ScanResult result() const { return {keys_, unresolved_}; }

private:
    // Marks what is being evaluated for the life of a scope, so that a value that leads back to
    // itself ends there.
    class Guard {
    public:
        Guard(std::set<std::string>* pActive, std::string id) : active_(pActive), id_(std::move(id)) {
            entered_ = active_->insert(id_).second;
        }
        ~Guard() {
            if (entered_) active_->erase(id_);
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        bool entered() const { return entered_; }

    private:
        std::set<std::string>* active_;
        std::string id_;
        bool entered_ = false;
    };

    // Where an expression is evaluated: the file and a position in it (for the function around
    // it), and the values of that function's parameters where a call gave them.
    // An object a class template is instantiated with ("CL2_DriverComponent<kSpec>"): the
    // argument's text and the file it stands in.
    struct Instance {
        size_t file;
        size_t position;
        std::string argument;
    };
    struct Context {
        size_t file;
        size_t position;
        std::map<std::string, std::vector<Template>> bound;
        int depth = 0;
        // Whether a local may be followed into a function of the component that fills it: once,
        // not from inside such a function again (buffers are handed on far and wide).
        bool helpers = true;
        // The parameters of the class template around the position, for one of its instantiations.
        std::map<std::string, Instance> instances = {};
    };
    // A key read with the parameters of a function in it, to be followed to that function's calls.
    struct Pending {
        std::string folder, function;
        Template read;  // section and key
        std::string where;
    };

    // Named text constants: by folder, and across the tree where the name has one value only.
    void ReadConstants() {
        static const std::regex kConstant(
            R"re(\b(?:const|constexpr)\b[^;{}()=]*?(?:\bchar\s*(?:const\s*)?(?:\*\s*(?:const\s+)?)?|std::string(?:_view)?\s+)(\w+)\s*(?:\[\s*\])?\s*=\s*"((?:[^"\\]|\\.)*)"\s*;)re");
        static const std::regex kDefine(R"re(^\s*#\s*define\s+(\w+)\s+"((?:[^"\\]|\\.)*)"\s*$)re");
        std::map<std::string, std::set<std::string>> values;
        // Only names written as constants ("KEY_NAME", "kKeyName"): a local text of a function
        // is no constant of the component.
        static const std::regex kConstantName(R"re(^[A-Z][A-Z0-9_]*$|^k[A-Z]\w*$)re");
        auto note = [&](const Source& s, const std::string& name, const std::string& value) {
            if (!std::regex_match(name, kConstantName)) return;
            byFolder_[s.folder][name] = value;
            values[name].insert(value);
            if (s.header) headerConstants_.push_back({s.folder, name, value});
        };
        for (const Source& s : sources_) {
            // Each declaration with a text, looked at on its own: from the statement's start to its end.
            for (size_t at = s.text.find("= \""); at != std::string::npos; at = s.text.find("= \"", at + 3)) {
                const size_t start = s.text.find_last_of(";{}", at);
                const size_t stop = s.text.find(';', at);
                if (stop == std::string::npos) continue;
                const std::string statement = s.text.substr(start == std::string::npos ? 0 : start + 1,
                                                            stop + 1 - (start == std::string::npos ? 0 : start + 1));
                std::smatch m;
                if (std::regex_search(statement, m, kConstant)) note(s, m[1], m[2]);
            }
            for (size_t at = s.text.find("define"); at != std::string::npos; at = s.text.find("define", at + 6)) {
                const size_t lineStart = s.text.rfind('\n', at);
                const size_t lineEnd = s.text.find('\n', at);
                const size_t from = lineStart == std::string::npos ? 0 : lineStart + 1;
                const std::string line =
                    s.text.substr(from, lineEnd == std::string::npos ? std::string::npos : lineEnd - from);
                std::smatch m;
                if (std::regex_match(line, m, kDefine)) note(s, m[1], m[2]);
            }
        }
        for (const auto& [name, texts] : values) {
            if (texts.size() == 1) unique_[name] = *texts.begin();
        }
    }

    // The text of a string literal or of a named constant; false for anything else.
    bool Resolve(const std::string& expression, const std::string& folder, std::string* pText) {
        const std::string e = Bare(expression);
        if (e.size() >= 2 && e.front() == '"' && e.back() == '"' && e.find('"', 1) == e.size() - 1) {
            *pText = e.substr(1, e.size() - 2);
            return true;
        }
        // A qualified name ("slcan::kSection") is the constant of its last part.
        const size_t scope = e.rfind("::");
        if (scope != std::string::npos && scope > 0 && IsName(e.substr(scope + 2)) &&
            e.find_first_of("\"'(") == std::string::npos) {
            return Resolve(e.substr(scope + 2), folder, pText);
        }
        const auto local = byFolder_.find(folder);
        if (local != byFolder_.end() && local->second.count(e) != 0) {
            *pText = local->second.at(e);
            read_.insert(e);
            return true;
        }
        if (unique_.count(e) != 0) {
            *pText = unique_.at(e);
            read_.insert(e);
            return true;
        }
        return false;
    }

    const std::string& FolderOf(const Context& c) const { return sources_[c.file].folder; }
    const Function* FunctionOf(const Context& c) const { return Enclosing(functions_[c.file], c.position); }

    // The values the expression can have; none when the scan cannot tell.
    std::vector<Template> Evaluate(const std::string& expression, const Context& c) {
        const std::string e = Bare(expression);
        if (c.depth > 10 || e.empty()) return {};
        Context deeper = c;
        ++deeper.depth;
        std::string a, b;
        if (SplitChoice(e, &a, &b)) {
            std::vector<Template> first = Evaluate(a, deeper), second = Evaluate(b, deeper);
            if (first.empty() || second.empty()) return {};
            first.insert(first.end(), second.begin(), second.end());
            return first;
        }
        // Parameters first: they hide constants of the same name.
        if (IsName(e)) {
            const auto bound = c.bound.find(e);
            if (bound != c.bound.end()) return bound->second;
            if (const Function* lambda = Enclosing(functions_[c.file], c.position, true);
                lambda != nullptr && lambda->name.empty()) {
                for (size_t p = 0; p < lambda->parameters.size(); ++p) {
                    if (lambda->parameters[p] == e) return EvaluateLambdaParameter(*lambda, p, deeper);
                }
            }
            if (const Function* f = FunctionOf(c)) {
                for (size_t p = 0; p < f->parameters.size(); ++p) {
                    if (f->parameters[p] == e) return {Mark(f->name, p)};
                }
            }
        }
        std::string text;
        if (Resolve(e, FolderOf(c), &text)) return {text};
        if (IsName(e)) {
            std::vector<Template> local = EvaluateLocal(e, deeper);
            if (!local.empty() || !IsOwnName(e)) return local;
            return EvaluateMember(e, deeper);
        }
        std::string member, name;
        std::vector<std::string> args;
        // A member of an object the class template around is instantiated with: the object of
        // this instantiation tells it; without one the scan cannot tell.
        if (IsObjectMember(e, &name, &member) && IsTemplateParameter(c.file, c.position, name)) {
            const auto instance = c.instances.find(name);
            if (instance == c.instances.end()) return {};
            return EvaluateInstanceMember(instance->second, member, deeper);
        }
        if (IsElement(e, &name)) return EvaluateElements(name, deeper);
        if (IsTemporaryMember(e, &name, &args, &member)) return EvaluateTemporaryMember(name, args, member, deeper);
        if (IsMemberAccess(e, &member)) return EvaluateMember(member, deeper);
        if (IsCall(e, &name, &args)) {
            std::vector<Template> returned = EvaluateCall(name, args, deeper);
            if (!returned.empty()) return returned;
        }
        const std::vector<std::string> parts = SplitTopLevel(e, '+');
        if (parts.size() < 2) return {};
        std::vector<std::vector<Template>> values;
        for (const std::string& part : parts) {
            std::vector<Template> value = Evaluate(part, deeper);
            values.push_back(value.empty() ? std::vector<Template>{"*"} : value);
        }
        return Concatenation(values);
    }

    // The values of the arguments of a call, by parameter: '*' for one the scan cannot tell.
    std::vector<std::vector<Template>> ArgumentValues(const std::vector<std::string>& args, const Context& c) {
        std::vector<std::vector<Template>> values;
        for (const std::string& arg : args) {
            std::vector<Template> value = Evaluate(arg, c);
            values.push_back(value.empty() ? std::vector<Template>{"*"} : value);
        }
        return values;
    }

    // The context inside a function of the folder, its parameters bound to the values (all but
    // the one left out).
    Context Inside(size_t file, const Function& f, const std::vector<std::vector<Template>>& values, int depth,
                   size_t leftOut = std::string::npos) const {
        Context inside{file, f.bodyOpen + 1, {}, depth};
        for (size_t p = 0; p < f.parameters.size(); ++p) {
            if (p == leftOut || f.parameters[p].empty()) continue;
            inside.bound[f.parameters[p]] = p < values.size() ? values[p] : std::vector<Template>{"*"};
        }
        return inside;
    }

    // A parameter of a lambda handed to a function of the component: the values that function
    // calls it with.
    std::vector<Template> EvaluateLambdaParameter(const Function& lambda, size_t parameter, const Context& c) {
        const std::string& t = sources_[c.file].text;
        // The call that the lambda is an argument of, and the lambda's place among its arguments.
        size_t index = 0;
        const size_t open = CallOpenBefore(t, lambda.captureOpen, &index);
        if (open == std::string::npos) return {};
        const std::string callee = WordBefore(t, open);
        std::vector<std::string> args = Arguments(t, open);
        if (index >= args.size()) return {};
        args[index] = "\"\"";
        const Context outside{c.file, open, c.bound, c.depth, false};
        const std::vector<std::vector<Template>> values = ArgumentValues(args, outside);
        std::vector<Template> out;
        for (size_t i = 0; i < sources_.size(); ++i) {
            if (sources_[i].folder != FolderOf(c)) continue;
            for (const Function& f : functions_[i]) {
                if (f.name != callee || f.parameters.size() != args.size() || f.parameters[index].empty()) continue;
                const Context inside = Inside(i, f, values, c.depth + 1, index);
                const std::string& body = sources_[i].text;
                for (size_t at : WordsIn(body, f.parameters[index], f.bodyOpen, f.bodyClose)) {
                    std::vector<std::string> given;
                    if (!CallAt(body, SkipSpace(body, at + f.parameters[index].size()), &given) ||
                        parameter >= given.size()) {
                        continue;
                    }
                    const std::vector<Template> value = Evaluate(given[parameter], inside);
                    if (value.empty()) return {};
                    out.insert(out.end(), value.begin(), value.end());
                }
            }
        }
        return out;
    }

    // The elements of a local or constant array ("names[i]"): every text its initialiser lists.
    std::vector<Template> EvaluateElements(const std::string& array, const Context& c) {
        const Function* f = FunctionOf(c);
        const std::string& t = sources_[c.file].text;
        const size_t from = f != nullptr ? f->bodyOpen : 0, to = f != nullptr ? f->bodyClose : t.size();
        for (size_t at : WordsIn(t, array, from, to)) {
            size_t i = SkipSpace(t, at + array.size());
            if (i >= t.size() || t[i] != '[') continue;
            i = t.find(']', i);
            if (i == std::string::npos) continue;
            i = SkipSpace(t, i + 1);
            if (i >= t.size() || t[i] != '=') continue;
            i = SkipSpace(t, i + 1);
            if (i >= t.size() || t[i] != '{') continue;
            std::vector<Template> out;
            for (const std::string& element : Arguments(t, i)) {
                const std::vector<Template> value = Evaluate(element, c);
                if (value.empty()) return {};
                out.insert(out.end(), value.begin(), value.end());
            }
            return out;
        }
        return {};
    }

    // A member of an object made for the expression ("EntryKey(n, key).text"): what its
    // constructor puts in it.
    std::vector<Template> EvaluateTemporaryMember(const std::string& type, const std::vector<std::string>& args,
                                                  const std::string& member, const Context& c) {
        const std::vector<std::vector<Template>> values = ArgumentValues(args, c);
        std::vector<Template> out;
        for (size_t i = 0; i < sources_.size(); ++i) {
            if (sources_[i].folder != FolderOf(c)) continue;
            for (const Function& f : functions_[i]) {
                if (f.name != type || f.parameters.size() != args.size()) continue;
                const std::vector<Template> filled = EvaluateLocal(member, Inside(i, f, values, c.depth + 1));
                out.insert(out.end(), filled.begin(), filled.end());
            }
        }
        return out;
    }

    // What a function of the component returns for these arguments.
    std::vector<Template> EvaluateCall(const std::string& name, const std::vector<std::string>& args,
                                       const Context& c) {
        std::vector<Template> out;
        const std::vector<std::vector<Template>> values = ArgumentValues(args, c);
        for (size_t i = 0; i < sources_.size(); ++i) {
            if (sources_[i].folder != FolderOf(c)) continue;
            for (const Function& f : functions_[i]) {
                if (f.name != name || f.parameters.size() != args.size()) continue;
                const Context inside = Inside(i, f, values, c.depth);
                const std::string& t = sources_[i].text;
                for (size_t at : WordsIn(t, "return", f.bodyOpen, f.bodyClose)) {
                    const std::string value = ValueFrom(t, at + 6);
                    if (value.empty() || value == "nullptr" || value == "\"\"") continue;
                    const std::vector<Template> returned = Evaluate(value, inside);
                    if (returned.empty()) return {};
                    out.insert(out.end(), returned.begin(), returned.end());
                }
            }
        }
        return out;
    }

    // A local text that the function around the context fills: with a format, a copy, an
    // assignment or an initialiser, or by handing it to a function of the component that fills
    // it. None when the function does none of these, or one of them cannot be told.
    std::vector<Template> EvaluateLocal(const std::string& name, const Context& c) {
        const Function* f = FunctionOf(c);
        if (f == nullptr) return {};
        // A text filled from itself ("key = key + ...") says no more than its other fillings.
        const Guard guard(&active_, std::to_string(c.file) + ":" + std::to_string(f->bodyOpen) + ":" + name);
        if (!guard.entered()) return {};
        const std::string& t = sources_[c.file].text;
        std::vector<Template> out;
        bool failed = false;
        auto take = [&](const std::vector<Template>& values) {
            if (values.empty()) failed = true;
            out.insert(out.end(), values.begin(), values.end());
        };
        for (size_t at : WordsIn(t, name, f->bodyOpen, f->bodyClose)) {
            const size_t after = SkipSpace(t, at + name.size());
            if (after >= t.size()) continue;
            const std::string before = WordBefore(t, at);
            const char previous = [&] {
                size_t i = at;
                while (i > 0 && std::isspace(static_cast<unsigned char>(t[i - 1])) != 0) --i;
                return i > 0 ? t[i - 1] : '\0';
            }();
            if (t[after] == '=' && (after + 1 >= t.size() || t[after + 1] != '=') && previous != '.' &&
                previous != '>' && previous != '=' && previous != '!' && previous != '<') {
                const std::string value = ValueFrom(t, after + 1);
                if (value.empty() || value == "{}" || value == "\"\"") continue;
                take(Evaluate(value, c));
            } else if ((t[after] == '(' || t[after] == '{') && !before.empty() && before != "return" &&
                       previous != ',' && previous != '(') {
                // A declaration with an initialiser ("std::string key(...)").
                const std::vector<std::string> args = Arguments(t, after);
                if (args.size() == 1) take(Evaluate(args[0], c));
            } else if (previous == '(' || previous == ',') {
                TakeFilling(t, at, name, c, &take);
            }
        }
        return failed ? std::vector<Template>{} : out;
    }

    // The call in which the local stands as an argument at the position: a format or a copy
    // into it, or a function of the component that fills it.
    template <typename Take>
    void TakeFilling(const std::string& t, size_t at, const std::string& name, const Context& c, Take* pTake) {
        // The call's bracket and name.
        int depth = 0;
        size_t open = at;
        while (open > 0) {
            --open;
            if (t[open] == ')' || t[open] == ']') ++depth;
            if (t[open] == '(' || t[open] == '[') {
                if (depth == 0) break;
                --depth;
            }
            if (t[open] == ';' || t[open] == '{' || t[open] == '}') return;
        }
        if (t[open] != '(') return;
        const std::string callee = WordBefore(t, open);
        std::vector<std::string> args;
        if (!CallAt(t, open, &args) || args.empty()) return;
        size_t index = 0;
        while (index < args.size() && args[index] != name) ++index;
        if (index == args.size()) return;
        static const std::set<std::string> kFormats{"snprintf", "CMUtlsnprintf", "sprintf"};
        static const std::map<std::string, size_t> kCopies{
            {"CMUtlSafeStrCpy", 2}, {"strncpy", 1}, {"strcpy", 1}, {"CMUtlStrCpy", 2}};
        if (index == 0 && kFormats.count(callee) != 0) {
            const size_t formatAt = callee == "sprintf" ? 1 : 2;
            std::string format;
            if (args.size() <= formatAt || !Resolve(args[formatAt], FolderOf(c), &format)) {
                (*pTake)(std::vector<Template>{});
                return;
            }
            (*pTake)(FromFormat(
                format, std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(formatAt) + 1, args.end()),
                c));
            return;
        }
        const auto copy = kCopies.find(callee);
        if (index == 0 && copy != kCopies.end()) {
            (*pTake)(args.size() > copy->second ? Evaluate(args[copy->second], c) : std::vector<Template>{});
            return;
        }
        // A function of the component that fills its parameter; the other arguments are its
        // values.
        if (!c.helpers) return;
        Context inner = c;
        inner.helpers = false;
        std::vector<std::vector<Template>> values;
        for (size_t i = 0; i < sources_.size(); ++i) {
            if (sources_[i].folder != FolderOf(c)) continue;
            for (const Function& f : functions_[i]) {
                if (f.name != callee || f.parameters.size() != args.size() || f.parameters[index].empty()) continue;
                if (values.empty()) {
                    std::vector<std::string> others = args;
                    others[index] = "\"\"";
                    values = ArgumentValues(others, inner);
                }
                Context inside = Inside(i, f, values, c.depth + 1, index);
                inside.helpers = false;
                const std::vector<Template> filled = EvaluateLocal(f.parameters[index], inside);
                if (!filled.empty()) (*pTake)(filled);
            }
        }
    }

    // Every key text a format gives: '*' for each conversion but "%s", which takes its argument's
    // values.
    std::vector<Template> FromFormat(const std::string& format, const std::vector<std::string>& values,
                                     const Context& c) {
        std::vector<std::vector<Template>> parts;
        std::string text;
        size_t next = 0;
        for (size_t i = 0; i < format.size(); ++i) {
            if (format[i] != '%') {
                text.push_back(format[i]);
                continue;
            }
            if (i + 1 < format.size() && format[i + 1] == '%') {
                text.push_back('%');
                ++i;
                continue;
            }
            size_t j = i + 1;
            while (j < format.size() && std::strchr("-+ #0123456789.*hlLqjzt", format[j]) != nullptr) ++j;
            const char conversion = j < format.size() ? format[j] : 's';
            parts.push_back({text});
            text.clear();
            std::vector<Template> value;
            if (conversion == 's' && next < values.size()) value = Evaluate(values[next], c);
            parts.push_back(value.empty() ? std::vector<Template>{"*"} : value);
            ++next;
            i = j;
        }
        parts.push_back({text});
        return Concatenation(parts);
    }

    // A member or a field: the values constructors and assignments give it, and the field of
    // every row of the tables of its struct. None when one of them cannot be told.
    std::vector<Template> EvaluateMember(const std::string& member, const Context& c) {
        const std::string id = FolderOf(c) + ":" + member;
        const auto known = members_.find(id);
        if (known != members_.end()) return known->second;
        const Guard guard(&active_, id);
        if (!guard.entered()) return {};
        std::vector<Template> out;
        bool failed = false;
        auto take = [&](const std::vector<Template>& values) {
            if (values.empty()) failed = true;
            out.insert(out.end(), values.begin(), values.end());
        };
        for (size_t i = 0; i < sources_.size(); ++i) {
            const Source& s = sources_[i];
            if (s.folder != FolderOf(c) || s.text.find(member) == std::string::npos) continue;
            for (size_t at : WordsIn(s.text, member)) {
                const size_t after = SkipSpace(s.text, at + member.size());
                if (after >= s.text.size()) continue;
                size_t p = at;
                while (p > 0 && std::isspace(static_cast<unsigned char>(s.text[p - 1])) != 0) --p;
                const char previous = p > 0 ? s.text[p - 1] : '\0';
                if ((previous == ':' || previous == ',') && (s.text[after] == '(' || s.text[after] == '{') &&
                    !(p > 1 && s.text[p - 2] == ':')) {
                    // In a constructor's list: its value, or a parameter of that constructor.
                    const std::vector<std::string> args = Arguments(s.text, after);
                    if (args.size() == 1) take(EvaluateInitialiser(i, after, args[0], c.depth + 1));
                } else if (s.text[after] == '=' && after + 1 < s.text.size() && s.text[after + 1] != '=') {
                    const std::string value = ValueFrom(s.text, after + 1);
                    // A field's own default in its declaration ("const char* pszKey = nullptr").
                    if (value.empty() || value == "nullptr" || value == "\"\"" || value == "{}") continue;
                    take(Evaluate(value, Context{i, after, {}, c.depth + 1}));
                }
            }
        }
        for (const Template& row : RowValues(member, c, &failed)) out.push_back(row);
        if (failed) out.clear();
        members_[id] = out;
        return out;
    }

    // An initialiser in a constructor's list: a value, or a parameter of that constructor.
    std::vector<Template> EvaluateInitialiser(size_t file, size_t position, const std::string& value, int depth) {
        const std::string e = Bare(value);
        const std::string& t = sources_[file].text;
        static const std::regex kSignature(R"re((\w+)\s*\(([^()]*)\)\s*(?:noexcept\s*)?:(?!:))re");
        // The constructor whose list this is: the nearest signature before it.
        const size_t from = position > 2000 ? position - 2000 : 0;
        const std::string before = t.substr(from, position - from);
        std::smatch last;
        for (std::sregex_iterator m(before.begin(), before.end(), kSignature), end; m != end; ++m) last = *m;
        if (!last.empty() && IsName(e)) {
            const std::vector<std::string> parameters = SplitTopLevel(last[2], ',');
            for (size_t p = 0; p < parameters.size(); ++p) {
                const std::vector<std::string> names = Identifiers(parameters[p].substr(0, parameters[p].find('=')));
                if (!names.empty() && names.back() == e) return {Mark(last[1], p)};
            }
        }
        return Evaluate(e, Context{file, position, {}, depth});
    }

    // The field of every row of the tables (arrays, std::array) of the structs that have it.
    std::vector<Template> RowValues(const std::string& field, const Context& c, bool* pFailed) {
        static const std::regex kStruct(R"re(\b(?:struct|class)\s+(\w+)[^{;()]*\{)re");
        std::vector<Template> out;
        for (const Source& s : sources_) {
            if (s.folder != FolderOf(c) || s.text.find(field) == std::string::npos) continue;
            for (std::sregex_iterator m(s.text.begin(), s.text.end(), kStruct), end; m != end; ++m) {
                const size_t open = static_cast<size_t>(m->position() + m->length() - 1);
                const int index = FieldIndex(s.text, open, field);
                if (index < 0) continue;
                for (const Template& v : RowsOf((*m)[1], static_cast<size_t>(index), field, c, pFailed))
                    out.push_back(v);
            }
        }
        return out;
    }

    // The position of the field among the data members of the struct whose body opens at open.
    static int FieldIndex(const std::string& t, size_t open, const std::string& field) {
        size_t close = 0;
        Arguments(t, open, &close);
        int index = 0;
        int depth = 0;
        std::string statement;
        for (size_t i = open + 1; i < close; ++i) {
            const char ch = t[i];
            if (ch == '"' || ch == '\'') {
                const size_t end = SkipLiteral(t, i);
                statement.append(t, i, end - i);
                i = end - 1;
                continue;
            }
            if (ch == '{') ++depth;
            if (ch == '}') {
                --depth;
                if (depth == 0) statement.clear();  // a member function's body
                continue;
            }
            if (depth > 0) continue;
            if (ch != ';') {
                statement.push_back(ch);
                continue;
            }
            std::string declaration = Trim(statement);
            statement.clear();
            const size_t colon = declaration.rfind(':');
            if (colon != std::string::npos && declaration.find("::") == std::string::npos) {
                declaration = Trim(declaration.substr(colon + 1));  // after "public:"
            }
            if (declaration.empty() || declaration.find('(') != std::string::npos ||
                declaration.rfind("static", 0) == 0 || declaration.rfind("using", 0) == 0 ||
                declaration.rfind("friend", 0) == 0) {
                continue;
            }
            const std::vector<std::string> names = Identifiers(declaration.substr(0, declaration.find_first_of("=[{")));
            if (names.size() < 2) continue;
            if (names.back() == field) return index;
            ++index;
        }
        return -1;
    }

    std::vector<Template> RowsOf(const std::string& type, size_t index, const std::string& field, const Context& c,
                                 bool* pFailed) {
        const std::regex kTable("\\b" + type + "\\s+\\w+\\s*\\[[^\\]]*\\]\\s*=\\s*\\{|std::array<\\s*(?:const\\s+)?" +
                                type + "\\s*,[^>]*>\\s*\\w+\\s*=\\s*\\{");
        std::vector<Template> out;
        for (size_t i = 0; i < sources_.size(); ++i) {
            const Source& s = sources_[i];
            if (s.folder != FolderOf(c) || s.text.find(type) == std::string::npos) continue;
            for (std::sregex_iterator m(s.text.begin(), s.text.end(), kTable), end; m != end; ++m) {
                const size_t open = static_cast<size_t>(m->position() + m->length() - 1);
                std::vector<std::string> rows = Arguments(s.text, open);
                // std::array's own braces around the rows.
                if (rows.size() == 1 && rows[0].size() > 1 && rows[0].front() == '{' &&
                    rows[0].find('{', 1) != std::string::npos) {
                    rows = Arguments(rows[0], 0);
                }
                for (const std::string& row : rows) {
                    if (row.empty() || row.front() != '{') continue;
                    const std::vector<std::string> values = Arguments(row, 0);
                    std::string value;
                    for (const std::string& v : values) {
                        if (v.rfind("." + field, 0) == 0) value = Trim(v.substr(v.find('=') + 1));
                    }
                    if (value.empty() && index < values.size() && values[index].front() != '.') value = values[index];
                    if (value.empty() || value == "nullptr") continue;
                    const std::vector<Template> v = Evaluate(value, Context{i, open, {}, c.depth + 1});
                    if (v.empty()) *pFailed = true;
                    out.insert(out.end(), v.begin(), v.end());
                }
            }
        }
        return out;
    }

    // The class templates of a file: each one's name, the names of its parameters and its body.
    struct ClassTemplate {
        std::string name;
        std::vector<std::string> parameters;
        size_t bodyOpen = 0, bodyClose = 0;
    };
    const std::vector<ClassTemplate>& ClassTemplatesOf(size_t file) {
        const auto known = templates_.find(file);
        if (known != templates_.end()) return known->second;
        static const std::regex kTemplate(R"re(\btemplate\s*<([^<>]*)>\s*(?:class|struct)\s+(\w+)[^;{()]*\{)re");
        std::vector<ClassTemplate> found;
        const std::string& t = sources_[file].text;
        for (std::sregex_iterator m(t.begin(), t.end(), kTemplate), end; m != end; ++m) {
            ClassTemplate ct;
            ct.name = (*m)[2];
            ct.bodyOpen = static_cast<size_t>(m->position() + m->length() - 1);
            Arguments(t, ct.bodyOpen, &ct.bodyClose);
            for (const std::string& parameter : SplitTopLevel((*m)[1], ',')) {
                const std::vector<std::string> names = Identifiers(parameter.substr(0, parameter.find('=')));
                ct.parameters.push_back(names.empty() ? "" : names.back());
            }
            found.push_back(std::move(ct));
        }
        return templates_[file] = std::move(found);
    }

    // The class template whose body holds the position; null when none.
    const ClassTemplate* ClassTemplateAt(size_t file, size_t position) {
        const ClassTemplate* inner = nullptr;
        for (const ClassTemplate& ct : ClassTemplatesOf(file)) {
            if (ct.bodyOpen < position && position < ct.bodyClose && (inner == nullptr || ct.bodyOpen > inner->bodyOpen)) {
                inner = &ct;
            }
        }
        return inner;
    }

    bool IsTemplateParameter(size_t file, size_t position, const std::string& name) {
        const ClassTemplate* ct = ClassTemplateAt(file, position);
        return ct != nullptr && std::find(ct->parameters.begin(), ct->parameters.end(), name) != ct->parameters.end();
    }

    // One set of parameter values for each instantiation of the class template around the
    // position ("Frame<kSpec>" anywhere in the sources); a single empty set outside one, or for
    // one the sources never instantiate.
    std::vector<std::map<std::string, Instance>> InstancesAt(size_t file, size_t position) {
        const ClassTemplate* ct = ClassTemplateAt(file, position);
        if (ct == nullptr) return {{}};
        std::vector<std::map<std::string, Instance>> out;
        for (size_t i = 0; i < sources_.size(); ++i) {
            const std::string& t = sources_[i].text;
            if (t.find(ct->name) == std::string::npos) continue;
            for (size_t at : WordsIn(t, ct->name)) {
                if (IsTypeDefinition(t, at)) continue;
                const size_t open = SkipSpace(t, at + ct->name.size());
                if (open >= t.size() || t[open] != '<') continue;
                const std::vector<std::string> args = AngleArguments(t, open);
                if (args.size() != ct->parameters.size()) continue;
                std::map<std::string, Instance> instance;
                for (size_t p = 0; p < args.size(); ++p) {
                    if (!ct->parameters[p].empty()) instance[ct->parameters[p]] = Instance{i, open, args[p]};
                }
                out.push_back(std::move(instance));
            }
        }
        // Never instantiated where the scan looks: its parameters stay unknown (a key that needs
        // one cannot be followed).
        if (out.empty()) out.push_back({});
        return out;
    }

    // A member of the object an instantiation names: that field of the object's initialiser
    // ("constexpr Spec kSpec = {..., "Device", ...}"), evaluated where the object is defined.
    std::vector<Template> EvaluateInstanceMember(const Instance& instance, const std::string& member,
                                                 const Context& c) {
        std::string object = Bare(instance.argument);
        if (!object.empty() && object.front() == '&') object = Trim(object.substr(1));
        const size_t scope = object.rfind("::");
        if (scope != std::string::npos) object = object.substr(scope + 2);
        if (!IsName(object)) return {};
        const std::regex kDefinition("\\b([A-Za-z_][\\w:]*)\\s+" + object + "\\s*(?:=\\s*)?\\{");
        for (size_t i = 0; i < sources_.size(); ++i) {
            if (sources_[i].folder != sources_[instance.file].folder) continue;
            const std::string& t = sources_[i].text;
            std::smatch m;
            if (!std::regex_search(t, m, kDefinition)) continue;
            std::string type = m[1];
            if (type.rfind("::") != std::string::npos) type = type.substr(type.rfind("::") + 2);
            const size_t open = static_cast<size_t>(m.position() + m.length() - 1);
            const int index = FieldOf(type, member);
            if (index < 0) return {};
            const std::vector<std::string> values = Arguments(t, open);
            std::string value;
            for (const std::string& v : values) {
                if (v.rfind("." + member, 0) == 0) value = Trim(v.substr(v.find('=') + 1));
            }
            if (value.empty() && static_cast<size_t>(index) < values.size() && values[index].front() != '.') {
                value = values[index];
            }
            if (value.empty()) return {};
            return Evaluate(value, Context{i, open, {}, c.depth + 1});
        }
        return {};
    }

    // The position of the field among the data members of the struct or class of that name.
    int FieldOf(const std::string& type, const std::string& field) {
        const std::regex kStruct("\\b(?:struct|class)\\s+" + type + "\\b[^;{()]*\\{");
        for (const Source& s : sources_) {
            if (s.text.find(type) == std::string::npos) continue;
            std::smatch m;
            if (!std::regex_search(s.text, m, kStruct)) continue;
            const int index = FieldIndex(s.text, static_cast<size_t>(m.position() + m.length() - 1), field);
            if (index >= 0) return index;
        }
        return -1;
    }

    // A read as the evaluation left it ("<section>\x03<key>"): a key found, a function to
    // follow to its calls, or a key the scan cannot see.
    void Take(const Template& read, const std::string& folder, const std::string& where) {
        const std::string function = MarkedFunction(read);
        if (!function.empty()) {
            if (seenPending_.insert(folder + "/" + function + "/" + read).second) {
                pending_.push_back({folder, function, read, where});
            }
            return;
        }
        const size_t end = read.find(kSectionEnd);
        const std::string section = read.substr(0, end), key = read.substr(end + 1);
        if (HasNoText(key) || HasNoText(section)) {
            unresolved_.push_back({where, key, section});
            return;
        }
        keys_.push_back({section, key, false, where});
    }

    std::string Where(size_t file, size_t position) const {
        const Source& s = sources_[file];
        return s.path + ":" + std::to_string(LineOf(s.text, position));
    }

    // The settings getters' calls, and the calls that register a security setting, whose key
    // the security manager reads in the registering component's section; and the calls of a
    // getter bound by name or taken by address ("link.BindOptional("SettgGetStringValue",
    // getString_)", "fn = SettgGetIntValue"), through what it is bound to.
    void ScanGetters() {
        static const std::regex kRead(
            R"re(\b(SettgGet(?:Int|String|WString)Value|SecManRegister(?:Selectable|Editable)Setting)\s*\()re");
        for (size_t i = 0; i < sources_.size(); ++i) {
            const Source& s = sources_[i];
            // The store and its IEC functions pass their callers' keys on.
            if (s.folder == "Components/CmpSettings" ||
                (s.text.find("SettgGet") == std::string::npos && s.text.find("SecManRegister") == std::string::npos)) {
                continue;
            }
            for (std::sregex_iterator m(s.text.begin(), s.text.end(), kRead), end; m != end; ++m) {
                const size_t open = static_cast<size_t>(m->position() + m->length() - 1);
                // The security manager reads the settings registered with it: those registrations
                // are the reads.
                const Function* f = Enclosing(functions_[i], open);
                if (s.folder == "Components/CmpSecurityManager" && f != nullptr && f->name == "ReadStored") continue;
                ScanRead(i, open, (*m)[1].str().rfind("SecMan", 0) == 0);
            }
            for (const std::string& alias : GetterAliases(i)) {
                for (const Source& other : sources_) {
                    if (other.folder != s.folder) continue;
                    const size_t file = static_cast<size_t>(&other - sources_.data());
                    for (size_t at : WordsIn(other.text, alias)) {
                        const size_t open = SkipSpace(other.text, at + alias.size());
                        if (open < other.text.size() && other.text[open] == '(') ScanRead(file, open, false);
                    }
                }
            }
        }
    }

    // One read at a getter's bracket: its section and key, for each instantiation of the class
    // template around it.
    void ScanRead(size_t file, size_t open, bool registered) {
        const Source& s = sources_[file];
        const std::vector<std::string> args = Arguments(s.text, open);
        if (args.size() < 2 || IsDeclaration(args[1])) return;
        for (const auto& instance : InstancesAt(file, open)) {
            Context at{file, open, {}, 0};
            at.instances = instance;
            std::vector<Template> sections = registered ? std::vector<Template>{} : Evaluate(args[0], at);
            if (sections.empty()) sections = {FolderSection(s.folder)};
            const std::vector<Template> keys = Evaluate(args[1], at);
            if (keys.empty()) unresolved_.push_back({Where(file, open), args[1], sections.front()});
            for (const Template& read : Concatenation({sections, {std::string(1, kSectionEnd)}, keys})) {
                Take(read, s.folder, Where(file, open));
            }
        }
    }

    // What a getter is bound to in the file: the argument after its name in the call that binds
    // it by name, or the name it is assigned to. A use of a getter's name that the scan cannot
    // tie to a name is a read it cannot follow.
    std::vector<std::string> GetterAliases(size_t file) {
        static const std::regex kGetter(R"re(("?)\b(SettgGet(?:Int|String|WString)Value)\b("?))re");
        const std::string& t = sources_[file].text;
        std::vector<std::string> aliases;
        for (std::sregex_iterator m(t.begin(), t.end(), kGetter), end; m != end; ++m) {
            const size_t at = static_cast<size_t>(m->position());
            const size_t after = SkipSpace(t, at + static_cast<size_t>(m->length()));
            const bool literal = (*m)[1].length() != 0 && (*m)[3].length() != 0;
            if (!literal && after < t.size() && t[after] == '(') continue;  // a call: read above
            std::string alias;
            if (literal) {
                alias = BoundName(t, at);
            } else {
                // "name = SettgGetIntValue" or "= &SettgGetIntValue".
                size_t p = at;
                while (p > 0 && (std::isspace(static_cast<unsigned char>(t[p - 1])) != 0 || t[p - 1] == '&')) --p;
                if (p > 0 && t[p - 1] == '=') alias = WordBefore(t, p - 1);
            }
            if (alias.empty()) {
                unresolved_.push_back({Where(file, at), m->str() + " (bound where the scan cannot follow it)",
                                       FolderSection(sources_[file].folder)});
            } else if (std::find(aliases.begin(), aliases.end(), alias) == aliases.end()) {
                aliases.push_back(alias);
            }
        }
        return aliases;
    }

    // The name bound in the call whose argument is the literal at the position: the argument that
    // follows it ("&fn", "i.getInt", "getString_"), by its last name; "" when there is none.
    std::string BoundName(const std::string& t, size_t literal) {
        const size_t open = CallOpenBefore(t, literal);
        if (open == std::string::npos) return "";
        const std::vector<std::string> args = Arguments(t, open);
        const size_t literalEnd = SkipLiteral(t, literal);
        for (size_t i = 0; i + 1 < args.size(); ++i) {
            if (args[i] != t.substr(literal, literalEnd - literal)) continue;
            std::string bound = Bare(args[i + 1]);
            if (!bound.empty() && bound.front() == '&') bound = Trim(bound.substr(1));
            std::string member;
            if (IsMemberAccess(bound, &member)) return member;
            return IsName(bound) ? bound : "";
        }
        return "";
    }

    // Each key read with a function's parameters in it, at every call of that function (and
    // every object made with it, for a constructor).
    void FollowReaders() {
        while (!pending_.empty()) {
            const Pending r = pending_.back();
            pending_.pop_back();
            bool called = false;
            for (size_t i = 0; i < sources_.size(); ++i) {
                const Source& s = sources_[i];
                if (s.folder != r.folder || s.text.find(r.function) == std::string::npos) continue;
                for (size_t at : WordsIn(s.text, r.function)) {
                    if (IsTypeDefinition(s.text, at)) continue;
                    size_t open = SkipSpace(s.text, at + r.function.size());
                    // "Setting s_setting(...)": an object made with the constructor.
                    if (open < s.text.size() && IsIdentifierChar(s.text[open])) {
                        while (open < s.text.size() && IsIdentifierChar(s.text[open])) ++open;
                        open = SkipSpace(s.text, open);
                    }
                    if (open >= s.text.size() || (s.text[open] != '(' && s.text[open] != '{')) continue;
                    const std::vector<std::string> args = Arguments(s.text, open);
                    if (args.empty() || std::any_of(args.begin(), args.end(), IsDeclaration)) continue;
                    called = true;
                    for (const auto& instance : InstancesAt(i, open)) {
                        Context at{i, open, {}, 0};
                        at.instances = instance;
                        const std::vector<std::vector<Template>> values = ArgumentValues(args, at);
                        for (const Template& read : Substitute(r.read, r.function, values)) {
                            Take(read, r.folder, r.where + " (" + Where(i, open) + ")");
                        }
                    }
                }
            }
            // Called only from elsewhere (an exported function): its parameters may be anything.
            if (!called) {
                for (const Template& read : Substitute(r.read, r.function, {})) Take(read, r.folder, r.where);
            }
        }
    }

    void AddUnreadConstants() {
        static const std::regex kKeyName(R"re(^(?:\w+_)?\w*KEY_\w+$|^kKey\w+$)re");
        for (const Constant& c : headerConstants_) {
            if (read_.count(c.name) != 0 || !std::regex_match(c.name, kKeyName)) continue;
            keys_.push_back({FolderSection(c.folder), c.text, true, c.folder + " (" + c.name + ")"});
        }
    }

    struct Constant {
        std::string folder, name, text;
    };

    std::vector<Source> sources_;
    std::vector<std::vector<Function>> functions_;
    std::map<std::string, std::map<std::string, std::string>> byFolder_;
    std::map<std::string, std::string> unique_;
    std::vector<Constant> headerConstants_;
    std::vector<FoundKey> keys_;
    std::vector<Unresolved> unresolved_;
    std::set<std::string> read_;  // constants seen at a call
    std::set<std::string> seenPending_;
    std::set<std::string> active_;                          // under evaluation (Guard)
    std::map<std::string, std::vector<Template>> members_;  // by folder and member
    std::map<size_t, std::vector<ClassTemplate>> templates_;  // by file
    std::vector<Pending> pending_;
};

}  // namespace

Source MakeSource(const std::string& path, const std::string& text) {
    Source s;
    s.path = path;
    s.header = fs::path(path).extension() == ".h";
    std::vector<std::string> parts;
    for (const auto& part : fs::path(path)) parts.push_back(part.string());
    s.folder = parts.size() > 1 && parts[0] == "Components" ? parts[0] + "/" + parts[1]
                                                            : fs::path(path).parent_path().generic_string();
    s.text = WithoutComments(text);
    return s;
}

std::vector<Source> ReadSources(const std::string& root) {
    std::vector<Source> sources;
    for (const char* top : {"Components", "Platforms"}) {
        for (const auto& entry : fs::recursive_directory_iterator(fs::path(root) / top)) {
            const std::string extension = entry.path().extension().string();
            if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".h")) continue;
            const std::string path = fs::relative(entry.path(), root).generic_string();
            if (path.find("/tests/") != std::string::npos) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            std::stringstream text;
            text << in.rdbuf();
            sources.push_back(MakeSource(path, text.str()));
        }
    }
    return sources;
}

ScanResult Scan(std::vector<Source> sources) { return KeyScan(std::move(sources)).result(); }

}  // namespace keyscan
