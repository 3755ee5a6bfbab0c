/*
 * Scans C and C++ sources for lock objects with regular expressions and checks what it finds
 * against rows of hand-written tables. ScanTree collects the files, gathers the aliases of all
 * headers and passes each file to ScanText, which blanks it and sends its lines to DeclaredOnLine.
 * ReadTables and ParseTable turn the tables into rows, and Compare pairs rows with declarations by
 * path and identifier. Pairing goes by position, so the sorted order of files and tables is part
 * of the result. The only state kept between calls is static: fixed sets and compiled patterns,
 * which DeclaredOnLine adds to without a lock, so it is meant for one thread at a time.
 */
#include "LockScan.h"

#include "SourceText.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

namespace forcedend {

namespace {

// The lock types, written with or without a leading "::"; an alias of one (using or typedef) is
// a lock type as well.
const char* const kLockTypes =
    R"((?:::)?(?:std::(?:recursive_timed_mutex|timed_mutex|recursive_mutex|shared_mutex|mutex)|pthread_mutex_t|(?:pal::)?InheritingMutex))";
// Before a type: the line's start or what cannot belong to a longer name.
const char* const kBefore = R"((?:^|[^A-Za-z0-9_:]))";
// One declarator of a list: a name (a pointer or reference is no lock), array brackets, then an
// initializer without a comma outside its braces or parentheses.
const char* const kDeclarator =
    R"([*&]?\s*[A-Za-z_][A-Za-z0-9_]*\s*(?:\[[^\]]*\]\s*)*(?:\{[^{};]*\}\s*|=\s*[^,;{}()]+|\([^();]*\)\s*)?)";

// The group is non-capturing, so that in every pattern built from it group 1 stays the declared
// name or list. For the alias Mutex the text ends in "|Mutex)". Aliases go in unescaped and must
// be plain identifiers, which is the form AliasesIn captures.
std::string TypesOf(const std::vector<std::string>& aliases) {
    std::string types = std::string("(?:") + kLockTypes;
    for (auto& alias : aliases) types += "|" + alias;
    return types + ")";
}

// The type, then the name (an array bracket may follow), then what can only follow a declared
// object. A '&', '*' or '>' after the type, or a ',' or ')' after the name, makes it a reference,
// pointer, template argument or parameter instead.
std::regex SingleDeclaration(const std::string& types) {
    // kBefore consumes one character unless the type starts the line, so a match usually begins
    // one position before the type; AfterTypedef counts on that. In "void Take(std::mutex m, int
    // n)" the name is followed by ',', which the last class leaves out.
    return std::regex(kBefore + types + R"(\s+([A-Za-z_][A-Za-z0-9_]*)\s*(?:\[[^\]]*\]\s*)*[;{=(\[])");
}

// The type, then two or more declarators separated by commas, then ';': a list of objects (a
// parameter list has a type before its next name, and no ';' after it).
std::regex ListDeclaration(const std::string& types) {
    // Group 1 spans all declarators, for NamesOfList to split. The repeated part needs at least
    // one comma, so a lone declaration is left to SingleDeclaration. In "(std::mutex a, std::mutex
    // b);" the second declarator would have to be "std", and the "::" after it ends the match.
    return std::regex(kBefore + types + R"(\s+()" + kDeclarator + R"((?:,\s*)" + kDeclarator + R"()+)\s*;)");
}

// The names a declarator list declares as objects (pointers and references left out).
std::vector<std::string> NamesOfList(const std::string& list) {
    std::vector<std::string> names;
    std::vector<std::string> parts(1);
    // Commas inside brackets belong to an initializer or an array bound: "a{1, 2}, b" gives the
    // parts "a{1, 2}" and " b".
    int depth = 0;
    for (char c : list) {
        if (c == '(' || c == '{' || c == '[') ++depth;
        if (c == ')' || c == '}' || c == ']') --depth;
        if (c == ',' && depth == 0) parts.emplace_back();
        else parts.back() += c;
    }
    // Anchored at the part's start, so a part that opens with '*' or '&' gives no name: of "one,
    // *pointed, &bound = one" only "one" is left.
    static const std::regex name(R"(^\s*([A-Za-z_][A-Za-z0-9_]*))");
    for (auto& part : parts) {
        std::smatch m;
        if (std::regex_search(part, m, name)) names.push_back(m[1].str());
    }
    return names;
}

// Returns false, with text untouched, only when the file cannot be opened; an empty file is read
// as an empty string. Binary mode keeps a '\r' before each line end, which ParseTable strips
// itself.
bool ReadFile(const std::filesystem::path& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    text = buffer.str();
    return true;
}

// The extension is compared with its dot and by exact case.
bool IsSource(const std::filesystem::path& path) {
    static const std::set<std::string> extensions = {".c", ".cc", ".cpp", ".cxx", ".h", ".hh", ".hpp", ".inl"};
    return extensions.count(path.extension().string()) != 0;
}

}  // namespace

// A match that begins a typedef declares a type, not a lock.
bool AfterTypedef(const std::string& code, std::ptrdiff_t matched) {
    // The character before the keyword must not belong to a name, so "mytypedef" does not count.
    static const std::regex typedefAtEnd(R"((?:^|[^A-Za-z0-9_])typedef\s*$)");
    // The match position points at the character kBefore consumed, hence the one added to take it
    // in. For "typedef std::mutex Lock;" the match starts at 7, the blank; the text before it is
    // "typedef ", and stripped of blanks it ends in the keyword. The minimum keeps the length
    // within the line.
    const auto end = std::min<size_t>(code.size(), static_cast<size_t>(matched) + 1);
    std::string before = code.substr(0, end);
    while (!before.empty() && !(std::isalnum(static_cast<unsigned char>(before.back())) || before.back() == '_')) {
        if (before.back() != ' ' && before.back() != '\t') break;
        before.pop_back();
    }
    return std::regex_search(before, typedefAtEnd);
}

std::vector<std::string> DeclaredOnLine(const std::string& code, const std::vector<std::string>& aliases) {
    // Built once per set of aliases: a file's lines share them.
    static std::map<std::string, std::pair<std::regex, std::regex>> patterns;
    // The joined type text is the key, so the same aliases in another order compile another pair.
    // References into the map stay valid when later calls add entries, since its nodes do not
    // move.
    const std::string types = TypesOf(aliases);
    auto at = patterns.find(types);
    if (at == patterns.end()) at = patterns.emplace(types, std::make_pair(ListDeclaration(types), SingleDeclaration(types))).first;
    const std::regex& list = at->second.first;
    const std::regex& single = at->second.second;
    std::vector<std::string> names;
    std::set<std::ptrdiff_t> listed;
    for (std::sregex_iterator it(code.begin(), code.end(), list), end; it != end; ++it) {
        // Both patterns can match at one place: in "static std::mutex s_a{}, s_b;" the list and
        // the single declaration of s_a both begin at position 6. Remembering the position keeps
        // s_a from being returned twice.
        listed.insert(it->position(0));
        if (AfterTypedef(code, it->position(0))) continue;
        for (auto& name : NamesOfList((*it)[1].str())) names.push_back(name);
    }
    // Names found here follow those of all lists on the line, so the result is not strictly in the
    // order of the columns.
    for (std::sregex_iterator it(code.begin(), code.end(), single), end; it != end; ++it) {
        if (!listed.count(it->position(0)) && !AfterTypedef(code, it->position(0))) names.push_back((*it)[1].str());
    }
    return names;
}

// Searches in rounds until one adds nothing, and returns only names that are not in known, so a
// caller can append the result to its own list without repeats.
std::vector<std::string> AliasesIn(const std::string& text, std::vector<std::string> known) {
    // Only lines that can make an alias are read.
    std::vector<std::string> candidates;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("using") != std::string::npos || line.find("typedef") != std::string::npos)
            candidates.push_back(line);
    }
    std::vector<std::string> found;
    if (candidates.empty()) return found;
    // An alias of an alias is found on the next round.
    for (size_t before = SIZE_MAX; before != found.size();) {
        // Each round matches with the aliases known at its start. With "using Mutex = std::mutex;"
        // and "using Again = Mutex;" the first round finds Mutex, the second Again, and the third
        // leaves the size at 2, which ends the loop.
        before = found.size();
        std::vector<std::string> all = known;
        all.insert(all.end(), found.begin(), found.end());
        // A plain substring test, done before any pattern is compiled: every built-in lock type
        // contains "utex", and everything else must name an alias. It may let too much through, as
        // the patterns decide.
        const auto names = [&](const std::string& line) {
            return line.find("utex") != std::string::npos ||
                   std::any_of(all.begin(), all.end(), [&](const std::string& a) { return line.find(a) != std::string::npos; });
        };
        if (std::none_of(candidates.begin(), candidates.end(), names)) break;
        const std::string types = TypesOf(all);
        // Both want ';' straight after the type or the name, so "using P = std::mutex*;" makes no
        // alias. The name is group 1 in either pattern.
        const std::regex patterns[] = {
            std::regex(kBefore + std::string(R"(using\s+([A-Za-z_][A-Za-z0-9_]*)\s*=\s*)") + types + R"(\s*;)"),
            std::regex(kBefore + std::string(R"(typedef\s+)") + types + R"(\s+([A-Za-z_][A-Za-z0-9_]*)\s*;)"),
        };
        for (auto& line : candidates) {
            for (auto& pattern : patterns) {
                for (std::sregex_iterator it(line.begin(), line.end(), pattern), end; it != end; ++it) {
                    const std::string name = (*it)[1].str();
                    // all is fixed for the round, so names added during this round have to be
                    // looked up in found as well.
                    if (std::find(all.begin(), all.end(), name) == all.end() &&
                        std::find(found.begin(), found.end(), name) == found.end()) {
                        found.push_back(name);
                    }
                }
            }
        }
    }
    return found;
}

// Aliases are collected from the whole text before the first line is scanned, so a file's alias
// counts on lines above its definition too.
std::vector<Declaration> ScanText(const std::string& path, const std::string& text,
                                  const std::vector<std::string>& aliases) {
    std::vector<Declaration> found;
    // Line numbers are counted in the blanked text, which therefore has to keep every line break
    // of the original.
    const std::string blanked = velmora::test::Blanked(text);
    std::vector<std::string> all = aliases;
    for (auto& alias : AliasesIn(blanked, aliases)) all.push_back(alias);
    std::istringstream lines(blanked);
    std::string line;
    for (int number = 1; std::getline(lines, line); ++number) {
        // Every type looked for has "utex" in its name, or is an alias's.
        if (line.find("utex") == std::string::npos &&
            std::none_of(all.begin(), all.end(), [&](const std::string& a) { return line.find(a) != std::string::npos; })) {
            continue;
        }
        for (auto& name : DeclaredOnLine(line, all)) found.push_back({path, number, name});
    }
    return found;
}

std::vector<Declaration> ScanTree(const std::string& root) {
    namespace fs = std::filesystem;
    std::vector<Declaration> found;
    std::vector<fs::path> all;
    for (const char* top : {"Components", "Platforms/Linux"}) {
        fs::path base = fs::path(root) / top;
        std::error_code ec;
        // A tree without one of the two folders is no error; that folder just adds no files.
        if (!fs::is_directory(base, ec)) continue;
        std::vector<fs::path> files;
        for (fs::recursive_directory_iterator it(base, ec), end; it != end; it.increment(ec)) {
            if (ec) break;
            auto name = it->path().filename().string();
            if (it->is_directory() && (name == "tests" || name == "fuzz")) {
                // Only stops the walk from going down into this folder; the walk goes on with the
                // next entry beside it.
                it.disable_recursion_pending();
                continue;
            }
            if (it->is_regular_file() && IsSource(it->path())) files.push_back(it->path());
        }
        // Directory iteration has no defined order. Sorting makes the declarations, and so the
        // messages of Compare, come out alike on every run; Components stays ahead of
        // Platforms/Linux.
        std::sort(files.begin(), files.end());
        all.insert(all.end(), files.begin(), files.end());
    }
    // An alias made in a header may be used in every file that includes it: the aliases of all
    // headers count everywhere (a file's own aliases count in that file).
    std::vector<std::string> aliases;
    for (auto& file : all) {
        std::string text;
        // Tests for an extension that begins with ".h", so .h, .hh and .hpp pass while .inl does
        // not. A header that cannot be read is passed over here and reported by the loop below.
        if (file.extension().string().rfind(".h", 0) != 0 || !ReadFile(file, text)) continue;
        // The list grows from header to header, so a later header may make an alias of an earlier
        // one's alias.
        for (auto& alias : AliasesIn(velmora::test::Blanked(text), aliases)) aliases.push_back(alias);
    }
    for (auto& file : all) {
        std::string text;
        if (!ReadFile(file, text)) {
            found.push_back({fs::relative(file, root).generic_string(), 0, "(the file cannot be read)"});
            continue;
        }
        auto declared = ScanText(fs::relative(file, root).generic_string(), text, aliases);
        found.insert(found.end(), declared.begin(), declared.end());
    }
    return found;
}

std::vector<Row> ParseTable(const std::string& file, const std::string& text, std::vector<std::string>& errors) {
    static const std::set<std::string> verdicts = {"service", "quiet", "wait", "left"};
    std::vector<Row> rows;
    std::istringstream lines(text);
    std::string line;
    for (int number = 1; std::getline(lines, line); ++number) {
        // A table saved with CRLF line ends would otherwise keep the '\r' in its reason, and a
        // blank line would not count as empty.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> fields;
        size_t start = 0;
        // Splits at the first three tabs only, so further tabs stay part of the reason. A line
        // with two tabs ends up with three fields and is refused below.
        for (int i = 0; i < 3; ++i) {
            size_t tab = line.find('\t', start);
            if (tab == std::string::npos) break;
            fields.push_back(line.substr(start, tab - start));
            start = tab + 1;
        }
        fields.push_back(line.substr(start));
        std::string where = file + ":" + std::to_string(number);
        if (fields.size() != 4 || fields[0].empty() || fields[1].empty()) {
            errors.push_back(where + ": not a row (path, identifier, verdict, reason, separated by tabs)");
            continue;
        }
        if (!verdicts.count(fields[2])) {
            errors.push_back(where + ": unknown verdict '" + fields[2] + "' (service, quiet, wait or left)");
            continue;
        }
        // An empty reason ends here too, since the search finds nothing in it either.
        if (fields[3].find_first_not_of(" \t") == std::string::npos) {
            errors.push_back(where + ": the row gives no reason");
            continue;
        }
        rows.push_back({file, number, fields[0], fields[1], fields[2], fields[3]});
    }
    return rows;
}

std::vector<Row> ReadTables(const std::string& dir, std::vector<std::string>& errors) {
    namespace fs = std::filesystem;
    std::vector<fs::path> tables;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; it != end; it.increment(ec)) {
        auto name = it->path().filename().string();
        if (name.rfind("sites-", 0) == 0 && it->path().extension() == ".txt") tables.push_back(it->path());
    }
    // Compare takes the first row of a key as the valid one and names it in the message about a
    // repeated row, so the tables need a fixed order.
    std::sort(tables.begin(), tables.end());
    std::vector<Row> rows;
    for (auto& table : tables) {
        std::string text;
        if (!ReadFile(table, text)) {
            errors.push_back(table.string() + ": cannot be read");
            continue;
        }
        auto parsed = ParseTable(table.filename().string(), text, errors);
        rows.insert(rows.end(), parsed.begin(), parsed.end());
    }
    return rows;
}

bool Judged(const std::string& path, const std::vector<std::string>& prefixes) {
    // No prefixes means a whole run. A prefix is compared as text, not by folder: "A/" takes
    // "A/a.cpp", while "A" would take "AB/x.cpp" as well.
    if (prefixes.empty()) return true;
    return std::any_of(prefixes.begin(), prefixes.end(),
                       [&](const std::string& prefix) { return path.rfind(prefix, 0) == 0; });
}

std::vector<std::string> SplitPrefixes(const char* setting) {
    std::vector<std::string> prefixes;
    if (!setting) return prefixes;
    std::istringstream in(setting);
    std::string prefix;
    while (std::getline(in, prefix, ',')) {
        // For a prefix of blanks only the search gives npos and everything is erased; the next
        // line then erases from npos + 1, which is 0, and the empty result is dropped.
        prefix.erase(0, prefix.find_first_not_of(' '));
        prefix.erase(prefix.find_last_not_of(' ') + 1);
        if (!prefix.empty()) prefixes.push_back(prefix);
    }
    return prefixes;
}

// Pairs the nth declaration of a name in a file with its nth row. Messages for declarations come
// first, in the order given, then those for rows, sorted by path and identifier.
std::vector<std::string> Compare(const std::vector<Declaration>& declarations, const std::vector<Row>& rows,
                                 const std::vector<std::string>& prefixes) {
    using Key = std::pair<std::string, std::string>;
    std::vector<std::string> messages;
    std::map<Key, std::vector<const Row*>> table;
    // The maps hold pointers into the caller's vectors. Going through them by reference is needed:
    // a copy's address would never be found again by the search for &d below.
    for (auto& row : rows) {
        if (Judged(row.path, prefixes)) table[std::make_pair(row.path, row.identifier)].push_back(&row);
    }
    std::map<Key, std::vector<const Declaration*>> declared;
    for (auto& d : declarations) {
        if (Judged(d.path, prefixes)) declared[std::make_pair(d.path, d.identifier)].push_back(&d);
    }
    // One row per declaration: a name declared again in the same file (a member of two classes)
    // is another lock, whose verdict the first one's row does not give.
    for (auto& d : declarations) {
        if (!Judged(d.path, prefixes)) continue;
        const Key key = std::make_pair(d.path, d.identifier);
        auto& same = declared[key];
        const size_t index = std::find(same.begin(), same.end(), &d) - same.begin();
        // Asks count first because operator[] would add an empty entry to table, and the last loop
        // reads given[0] of every entry.
        const size_t given = table.count(key) ? table[key].size() : 0;
        if (index < given) continue;
        std::string message = d.path + ":" + std::to_string(d.line) + ": " + d.identifier +
                              " has no row in tests/forcedend/sites-*.txt";
        if (same.size() > 1)
            message += " (declared " + std::to_string(same.size()) + " times in that file, rows for " +
                       std::to_string(given) + ": one row for each, in the order of the declarations)";
        messages.push_back(message);
    }
    for (auto& [key, given] : table) {
        const size_t wanted = declared.count(key) ? declared[key].size() : 0;
        // Starts at 1 even when nothing is declared, as row 0 then gets the message below. With
        // one declaration and two rows only the row at index 1 is reported.
        for (size_t i = std::max<size_t>(wanted, 1); i < given.size(); ++i) {
            messages.push_back(given[i]->file + ":" + std::to_string(given[i]->line) + ": " + key.first + " " +
                               key.second + " has a row already at " + given[0]->file + ":" +
                               std::to_string(given[0]->line));
        }
        if (wanted == 0)
            messages.push_back(given[0]->file + ":" + std::to_string(given[0]->line) + ": " + key.first + " " +
                               key.second + " has a row but no uncounted declaration in that file");
    }
    return messages;
}

}  // namespace forcedend
