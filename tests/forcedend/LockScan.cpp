#include "LockScan.h"

#include "SourceText.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

namespace forcedend {

namespace {

const std::regex& DeclarationPattern() {
    // The type, then the name (an array bracket may follow), then what can only follow a
    // declared object. A '&', '*' or '>' after the type, or a ',' or ')' after the name, makes it
    // a reference, pointer, template argument or parameter instead.
    static const std::regex pattern(
        R"((?:^|[^A-Za-z0-9_:])(?:std::(?:recursive_timed_mutex|timed_mutex|recursive_mutex|shared_mutex|mutex)|pthread_mutex_t|(?:pal::)?InheritingMutex))"
        R"(\s+([A-Za-z_][A-Za-z0-9_]*)\s*(?:\[[^\]]*\]\s*)*[;{=(\[])");
    return pattern;
}

bool ReadFile(const std::filesystem::path& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    text = buffer.str();
    return true;
}

bool IsSource(const std::filesystem::path& path) {
    static const std::set<std::string> extensions = {".c", ".cc", ".cpp", ".cxx", ".h", ".hh", ".hpp", ".inl"};
    return extensions.count(path.extension().string()) != 0;
}

}  // namespace

std::vector<std::string> DeclaredOnLine(const std::string& code) {
    std::vector<std::string> names;
    for (std::sregex_iterator it(code.begin(), code.end(), DeclarationPattern()), end; it != end; ++it)
        names.push_back((*it)[1].str());
    return names;
}

std::vector<Declaration> ScanText(const std::string& path, const std::string& text) {
    std::vector<Declaration> found;
    std::istringstream lines(velmora::test::Blanked(text));
    std::string line;
    for (int number = 1; std::getline(lines, line); ++number) {
        // Every type looked for has "utex" in its name: the pattern runs only on such lines.
        if (line.find("utex") == std::string::npos) continue;
        for (auto& name : DeclaredOnLine(line)) found.push_back({path, number, name});
    }
    return found;
}

std::vector<Declaration> ScanTree(const std::string& root) {
    namespace fs = std::filesystem;
    std::vector<Declaration> found;
    for (const char* top : {"Components", "Platforms/Linux"}) {
        fs::path base = fs::path(root) / top;
        std::error_code ec;
        if (!fs::is_directory(base, ec)) continue;
        std::vector<fs::path> files;
        for (fs::recursive_directory_iterator it(base, ec), end; it != end; it.increment(ec)) {
            if (ec) break;
            auto name = it->path().filename().string();
            if (it->is_directory() && (name == "tests" || name == "fuzz")) {
                it.disable_recursion_pending();
                continue;
            }
            if (it->is_regular_file() && IsSource(it->path())) files.push_back(it->path());
        }
        std::sort(files.begin(), files.end());
        for (auto& file : files) {
            std::string text;
            if (!ReadFile(file, text)) continue;
            auto relative = fs::relative(file, root).generic_string();
            auto declared = ScanText(relative, text);
            found.insert(found.end(), declared.begin(), declared.end());
        }
    }
    return found;
}

std::vector<Row> ParseTable(const std::string& file, const std::string& text, std::vector<std::string>& errors) {
    static const std::set<std::string> verdicts = {"service", "quiet", "wait", "left"};
    std::vector<Row> rows;
    std::istringstream lines(text);
    std::string line;
    for (int number = 1; std::getline(lines, line); ++number) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> fields;
        size_t start = 0;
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
        prefix.erase(0, prefix.find_first_not_of(' '));
        prefix.erase(prefix.find_last_not_of(' ') + 1);
        if (!prefix.empty()) prefixes.push_back(prefix);
    }
    return prefixes;
}

std::vector<std::string> Compare(const std::vector<Declaration>& declarations, const std::vector<Row>& rows,
                                 const std::vector<std::string>& prefixes) {
    std::vector<std::string> messages;
    std::map<std::pair<std::string, std::string>, const Row*> table;
    for (auto& row : rows) {
        if (!Judged(row.path, prefixes)) continue;
        auto [at, fresh] = table.emplace(std::make_pair(row.path, row.identifier), &row);
        if (!fresh)
            messages.push_back(row.file + ":" + std::to_string(row.line) + ": " + row.path + " " + row.identifier +
                               " has a row already at " + at->second->file + ":" + std::to_string(at->second->line));
    }
    std::set<std::pair<std::string, std::string>> declared;
    for (auto& d : declarations) {
        if (!Judged(d.path, prefixes)) continue;
        auto key = std::make_pair(d.path, d.identifier);
        declared.insert(key);
        if (!table.count(key))
            messages.push_back(d.path + ":" + std::to_string(d.line) + ": " + d.identifier +
                               " has no row in tests/forcedend/sites-*.txt");
    }
    for (auto& [key, row] : table) {
        if (!declared.count(key))
            messages.push_back(row->file + ":" + std::to_string(row->line) + ": " + key.first + " " + key.second +
                               " has a row but no uncounted declaration in that file");
    }
    return messages;
}

}  // namespace forcedend
