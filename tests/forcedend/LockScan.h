#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

// Finds the uncounted lock objects in the sources and checks them against the table of sites.
// A thread ended by force while it holds such a lock leaves it taken for good, so every one
// of them needs a written verdict on who takes it.
namespace forcedend {

struct Declaration {
    std::string path;        // from the repository root, with '/'
    int line = 0;            // 1-based
    std::string identifier;  // the declared name
};

// The identifiers that one line of code (comments and literals already blanked) declares as
// lock objects, also in a list after a comma, and through the given aliases of lock types.
// References, pointers, parameters and template arguments declare none.
std::vector<std::string> DeclaredOnLine(const std::string& code, const std::vector<std::string>& aliases = {});

// The names that the text (blanked) makes aliases of a lock type or of one of the known aliases
// (using X = ...; typedef ... X;), in the order found.
std::vector<std::string> AliasesIn(const std::string& text, std::vector<std::string> known = {});

// Every lock declaration in the text of one source file, also through its own aliases of lock
// types and the given ones; comments and string literals are skipped, block comments across
// lines too.
std::vector<Declaration> ScanText(const std::string& path, const std::string& text,
                                  const std::vector<std::string>& aliases = {});

// Every lock declaration in the source files under Components/ and Platforms/Linux/ of the
// tree at root, leaving out tests/ and fuzz/ folders.
std::vector<Declaration> ScanTree(const std::string& root);

struct Row {
    std::string file;  // the table file and line the row is on, for messages
    int line = 0;
    std::string path;
    std::string identifier;
    std::string verdict;
    std::string reason;
};

// The rows of one table's text; a line that is no valid row goes to errors.
std::vector<Row> ParseTable(const std::string& file, const std::string& text, std::vector<std::string>& errors);

// The rows of every sites-*.txt in dir.
std::vector<Row> ReadTables(const std::string& dir, std::vector<std::string>& errors);

// Whether path is judged under the given prefixes (empty: everything).
bool Judged(const std::string& path, const std::vector<std::string>& prefixes);

// The comma-separated prefixes of a partial run's setting (empty or unset: none).
std::vector<std::string> SplitPrefixes(const char* setting);

// The messages for declarations without a row (a name declared more than once in a file needs
// a row for each), rows without a declaration, and rows given more often than their name is
// declared; empty when the table and the tree agree.
std::vector<std::string> Compare(const std::vector<Declaration>& declarations, const std::vector<Row>& rows,
                                 const std::vector<std::string>& prefixes);

}  // namespace forcedend
