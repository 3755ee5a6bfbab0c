// Every key the runtime's sources read is classified by the online settings table as set in the
// configuration file only or writable online: a new setting cannot slip past the table.
//
// The keys are found in the sources (Components/ and Platforms/, tests left out), three ways:
// - at the settings getters' calls, key and section as string literals or named constants;
// - at the calls of a component's own reading functions, which pass a parameter on as the key
//   (followed through functions that call those in turn); a function that builds the key from
//   its parameter ("<namespace>.<key>", "itf.<n>.<key>") gives a part of a key;
// - the key constants of the interface headers (named *KEY_* or kKey*) that no such call reads,
//   in the section of their component: parts of keys composed at run time, as a rule.
// A part of a key is classified when a pattern holds it as a run of its dot-separated
// components (each matched by a component of the pattern that is not '*' alone). Keys composed
// only from format texts ("Logger.%d.Name") are not seen here; the table's patterns name them.
#include "CmpSettingsOnlineFilter.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using settingsservice::KeyRule;
using settingsservice::KeyRules;
using settingsservice::PatternMatches;

struct Source {
    std::string path;    // below the source tree
    std::string folder;  // the component's folder ("Components/CmpApp") or the file's folder
    std::string text;    // comments removed, literals kept
    bool header = false;
};

// The text without comments; string and character literals stay as they are.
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
            i = end == std::string::npos ? s.size() : end + 2;
        } else {
            out.push_back(c);
            ++i;
        }
    }
    return out;
}

std::vector<Source> ReadSources() {
    std::vector<Source> sources;
    const fs::path root = VELMORA_SOURCE_DIR;
    for (const char* top : {"Components", "Platforms"}) {
        for (const auto& entry : fs::recursive_directory_iterator(root / top)) {
            const std::string extension = entry.path().extension().string();
            if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".h")) continue;
            const std::string path = fs::relative(entry.path(), root).generic_string();
            if (path.find("/tests/") != std::string::npos) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            std::stringstream text;
            text << in.rdbuf();
            Source s;
            s.path = path;
            s.header = extension == ".h";
            const std::vector<std::string> parts = [&] {
                std::vector<std::string> p;
                for (const auto& part : fs::path(path)) p.push_back(part.string());
                return p;
            }();
            s.folder = parts[0] == "Components" ? parts[0] + "/" + parts[1] : fs::path(path).parent_path().generic_string();
            s.text = WithoutComments(text.str());
            sources.push_back(std::move(s));
        }
    }
    return sources;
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

// The arguments of the call whose '(' is at open, split at the commas of its own level; the
// index of its ')' in *pClose.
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
                args.push_back(Trim(current));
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

// A function defined in a source: its name, the names of its parameters and its body.
struct Function {
    std::string name;
    std::vector<std::string> parameters;
    size_t bodyOpen = 0, bodyClose = 0;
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
        if (f.name.empty() || kNotFunctions.count(f.name) != 0) continue;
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

// The innermost function whose body holds the position, or null.
const Function* Enclosing(const std::vector<Function>& functions, size_t position) {
    const Function* inner = nullptr;
    for (const Function& f : functions) {
        if (f.bodyOpen < position && position < f.bodyClose && (inner == nullptr || f.bodyOpen > inner->bodyOpen)) {
            inner = &f;
        }
    }
    return inner;
}

// One key as the sources read it.
struct FoundKey {
    std::string section;
    std::string key;
    bool part = false;  // a part of the key the runtime composes
    std::string where;
};

class KeyScan {
public:
    explicit KeyScan(std::vector<Source> sources) : sources_(std::move(sources)) {
        for (Source& s : sources_) functions_.push_back(Functions(s.text));
        ReadConstants();
        ScanGetters();
        FollowReaders();
        AddUnreadConstants();
    }

    const std::vector<FoundKey>& keys() const { return keys_; }

private:
    struct Reader {
        std::string folder, name;
        size_t parameter;
        std::string section;
        bool composes;
    };

    // Named text constants: by folder, and across the tree where the name has one value only.
    void ReadConstants() {
        static const std::regex kConstant(
            R"re(^constexpr\s+(?:const\s+)?char\s*(?:const\s*)?(?:\*\s*(?:const\s+)?)?(\w+)\s*(?:\[\s*\])?\s*=\s*"((?:[^"\\]|\\.)*)")re");
        std::map<std::string, std::set<std::string>> values;
        for (const Source& s : sources_) {
            for (size_t at = s.text.find("constexpr"); at != std::string::npos; at = s.text.find("constexpr", at + 9)) {
                const std::string statement = s.text.substr(at, s.text.find(';', at) - at);
                std::smatch m;
                if (!std::regex_search(statement, m, kConstant)) continue;
                byFolder_[s.folder][m[1]] = m[2];
                values[m[1]].insert(m[2]);
                if (s.header) headerConstants_.push_back({s.folder, m[1], m[2]});
            }
        }
        for (const auto& [name, texts] : values) {
            if (texts.size() == 1) unique_[name] = *texts.begin();
        }
    }

    // The text of a string literal or of a named constant; false for anything else.
    bool Resolve(const std::string& expression, const std::string& folder, std::string* pText) const {
        static const std::regex kLiteral(R"re(^"((?:[^"\\]|\\.)*)"$)re");
        std::smatch m;
        if (std::regex_match(expression, m, kLiteral)) {
            *pText = m[1];
            return true;
        }
        const auto local = byFolder_.find(folder);
        if (local != byFolder_.end() && local->second.count(expression) != 0) {
            *pText = local->second.at(expression);
            return true;
        }
        if (unique_.count(expression) != 0) {
            *pText = unique_.at(expression);
            return true;
        }
        return false;
    }

    void Add(const std::string& section, const std::string& key, bool part, const std::string& where,
             const std::string& constant) {
        keys_.push_back({section, key, part, where});
        if (!constant.empty()) read_.insert(constant);
    }

    // A key expression that is not a text: a reader when it passes on (or builds from) a parameter
    // of the function around it.
    void NoteReader(size_t file, size_t position, const std::string& expression, const std::string& section,
                    bool composes) {
        const Function* f = Enclosing(functions_[file], position);
        if (f == nullptr) return;
        for (const std::string& name : Identifiers(expression)) {
            for (size_t p = 0; p < f->parameters.size(); ++p) {
                if (f->parameters[p] != name) continue;
                const Reader r{sources_[file].folder, f->name, p, section, composes || expression != name};
                const std::string id = r.folder + "/" + r.name + "/" + std::to_string(p) + (r.composes ? "+" : "");
                if (seenReaders_.insert(id).second) pending_.push_back(r);
            }
        }
    }

    void ScanGetters() {
        static const std::regex kGetter(R"re(\bSettgGet(?:Int|String|WString)Value\s*\()re");
        for (size_t i = 0; i < sources_.size(); ++i) {
            const Source& s = sources_[i];
            // The store itself and its IEC functions pass their callers' keys on.
            if (s.folder == "Components/CmpSettings" || s.text.find("SettgGet") == std::string::npos) continue;
            for (std::sregex_iterator m(s.text.begin(), s.text.end(), kGetter), end; m != end; ++m) {
                const size_t open = static_cast<size_t>(m->position() + m->length() - 1);
                const std::vector<std::string> args = Arguments(s.text, open);
                if (args.size() < 2) continue;
                std::string section, key;
                if (!Resolve(args[0], s.folder, &section)) section = FolderSection(s.folder);
                if (Resolve(args[1], s.folder, &key)) {
                    Add(section, key, false, s.path, args[1]);
                } else {
                    NoteReader(i, open, args[1], section, false);
                }
            }
        }
    }

    void FollowReaders() {
        while (!pending_.empty()) {
            const Reader r = pending_.back();
            pending_.pop_back();
            const std::regex call("\\b" + r.name + "\\s*\\(");
            for (size_t i = 0; i < sources_.size(); ++i) {
                const Source& s = sources_[i];
                if (s.folder != r.folder || s.text.find(r.name) == std::string::npos) continue;
                for (std::sregex_iterator m(s.text.begin(), s.text.end(), call), end; m != end; ++m) {
                    const size_t open = static_cast<size_t>(m->position() + m->length() - 1);
                    const std::vector<std::string> args = Arguments(s.text, open);
                    if (args.size() <= r.parameter) continue;
                    std::string key;
                    if (Resolve(args[r.parameter], s.folder, &key)) {
                        Add(r.section, key, r.composes, s.path + " (" + r.name + ")", args[r.parameter]);
                    } else {
                        NoteReader(i, open, args[r.parameter], r.section, r.composes);
                    }
                }
            }
        }
    }

    void AddUnreadConstants() {
        static const std::regex kKeyName(R"re(^(?:\w+_)?\w*KEY_\w+$|^kKey\w+$)re");
        for (const Constant& c : headerConstants_) {
            if (read_.count(c.name) != 0 || !std::regex_match(c.name, kKeyName)) continue;
            Add(FolderSection(c.folder), c.text, true, c.folder + " (" + c.name + ")", "");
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
    std::set<std::string> read_;  // constants seen at a call
    std::set<std::string> seenReaders_;
    std::vector<Reader> pending_;
};

std::vector<std::string> Components(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t dot = text.find('.', start);
        parts.push_back(text.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) return parts;
        start = dot + 1;
    }
}

// A part of a key ("Cert", ".Bootproject", "itf") within a pattern ("*.Cert", "itf.*.name"): a
// run of the pattern's components, none of them '*' alone; a leading '.' ties the part to the
// pattern's end.
bool HoldsPart(std::string_view pattern, const std::string& part) {
    const std::vector<std::string> p = Components(std::string(pattern));
    std::vector<std::string> k = Components(part);
    const bool atEnd = !k.empty() && k.front().empty();
    if (atEnd) k.erase(k.begin());
    if (k.empty() || k.size() > p.size()) return false;
    for (size_t at = 0; at + k.size() <= p.size(); ++at) {
        if (atEnd && at + k.size() != p.size()) continue;
        bool all = true;
        for (size_t j = 0; j < k.size() && all; ++j) all = p[at + j] != "*" && PatternMatches(p[at + j], k[j]);
        if (all) return true;
    }
    return false;
}

bool Classified(const std::vector<KeyRule>& rules, const FoundKey& k) {
    for (const KeyRule& rule : rules) {
        if (!PatternMatches(rule.section, k.section)) continue;
        if (PatternMatches(rule.pattern, k.key) || (k.part && HoldsPart(rule.pattern, k.key))) return true;
    }
    return false;
}

const std::vector<FoundKey>& ScannedKeys() {
    static const KeyScan scan(ReadSources());
    return scan.keys();
}

}  // namespace

TEST(SettingsKeyTable, EveryKeyTheSourcesReadIsClassified) {
    const std::vector<FoundKey>& keys = ScannedKeys();
    const std::vector<KeyRule> rules = KeyRules();
    std::set<std::string> unclassified;
    // VELMORA_LIST_SETTINGS_KEYS=1 lists every key found, with where it was read.
    const bool listAll = getenv("VELMORA_LIST_SETTINGS_KEYS") != nullptr;
    for (const FoundKey& k : keys) {
        const std::string line = "[" + k.section + "] " + k.key + (k.part ? " (part of a key)" : "") + "  in " + k.where;
        if (listAll) printf("%s %s\n", Classified(rules, k) ? "classified  " : "UNCLASSIFIED", line.c_str());
        if (!Classified(rules, k)) unclassified.insert(line);
    }
    std::string list;
    for (const std::string& line : unclassified) list += "  " + line + "\n";
    EXPECT_TRUE(unclassified.empty()) << "Keys without a decision in CmpSettingsOnlineFilter.cpp (set in the "
                                         "configuration file only, or writable online):\n"
                                      << list;
}

// The scan finds keys by each of its ways, so that the check above cannot pass on an empty list.
TEST(SettingsKeyTable, TheScanFindsKeysEachWayTheSourcesReadThem) {
    const std::vector<FoundKey>& keys = ScannedKeys();
    auto found = [&keys](const std::string& section, const std::string& key, bool part) {
        for (const FoundKey& k : keys) {
            if (k.section == section && k.key == key && k.part == part) return true;
        }
        return false;
    };
    const struct {
        const char* section;
        const char* key;
        bool part;
        const char* way;
    } expected[] = {
        {"CmpRetain", "Retain.SRAM.AddressMapped", false, "a getter with a named constant"},
        {"ComponentManager", "DisablingOperations", false, "a getter with a literal"},
        {"CmpRetain", "Retain.SRAM.Size", false, "a reading function of the component"},
        {"CmpTargetVisu", "WindowPositionX", false, "a function that calls a reading function"},
        {"CmpOpenSSL", "Cert", true, "a function that composes the key"},
        {"CmpUserMgr", "SECURITY.UserMgmtEnforce", true, "a key constant of an interface header"},
    };
    for (const auto& e : expected) {
        EXPECT_TRUE(found(e.section, e.key, e.part)) << e.way << ": [" << e.section << "] " << e.key;
    }
    EXPECT_GT(keys.size(), 200u);
}
