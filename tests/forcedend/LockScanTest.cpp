/*
 * Checks the scanner on texts held in memory, from the single line up to the comparison with a
 * table. DeclaredOnLine is tried on one-line cases, ScanText on small files with aliases, comments
 * and literals, and ParseTable feeds its rows to Compare. Expected lists are mostly compared whole
 * and in order, so an extra name fails a test just as a missing one does. Nothing here reads a
 * source tree or a table from disk.
 */
#include "LockScan.h"

#include <gtest/gtest.h>

using forcedend::DeclaredOnLine;

namespace {

// Each case is one line of code with the names it should give; an empty list marks a mention that
// declares no lock. The lines go in without blanking, so they must hold no comments or string
// literals.
TEST(LockScan, TellsDeclarationsFromOtherMentions) {
    struct Case {
        const char* code;
        std::vector<std::string> declared;
    } cases[] = {
        {"std::mutex s_lock;", {"s_lock"}},
        {"static std::recursive_mutex lock{};", {"lock"}},
        {"    mutable std::timed_mutex m_ = {};", {"m_"}},
        {"std::recursive_timed_mutex r(  );", {"r"}},
        {"inline std::shared_mutex rw;", {"rw"}},
        {"pthread_mutex_t locks[4];", {"locks"}},
        {"pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;", {"m"}},
        {"pthread_mutex_t grid [2][3] ;", {"grid"}},
        {"pal::InheritingMutex links;", {"links"}},
        {"    InheritingMutex lock_;", {"lock_"}},
        {"struct S { std::mutex a; std::mutex b; };", {"a", "b"}},
        {"thread_local std::mutex perThread;", {"perThread"}},
        {"static inline std::mutex s_inline{};", {"s_inline"}},
        {"#define KEEP_LOCK static std::mutex s_kept;", {"s_kept"}},
        {"struct C { pthread_mutex_t guard; int n; };", {"guard"}},
        // A list after a comma, a name given with the global namespace.
        {"std::mutex first, second;", {"first", "second"}},
        {"static std::mutex s_a{}, s_b, s_c[2];", {"s_a", "s_b", "s_c"}},
        {"pthread_mutex_t m1 = PTHREAD_MUTEX_INITIALIZER, m2 = PTHREAD_MUTEX_INITIALIZER;", {"m1", "m2"}},
        {"std::mutex one, *pointed, &bound = one;", {"one"}},
        {"::std::mutex rooted;", {"rooted"}},
        {"::pthread_mutex_t rootedC;", {"rootedC"}},
        {"static ::pal::InheritingMutex rootedPal;", {"rootedPal"}},
        // Not objects of an uncounted lock type.
        {"pal::CountedLock<std::mutex> s_lock;", {}},
        {"CountedLock<pal::InheritingMutex> lock_;", {}},
        {"std::lock_guard<std::mutex> guard(s_lock);", {}},
        {"std::unique_lock<std::recursive_mutex> hold(lock);", {}},
        {"void Take(std::mutex& m);", {}},
        {"void Take(std::mutex &m);", {}},
        {"std::mutex* Find();", {}},
        {"std::mutex *p = nullptr;", {}},
        {"void Take(std::mutex m, int n);", {}},
        {"void Take(std::mutex m, int n) {", {}},
        {"void Take(std::mutex a, std::mutex b);", {}},
        {"int Take(pthread_mutex_t m);", {}},
        {"pthread_mutex_lock(&m);", {}},
        {"std::mutexes list;", {}},
        {"my::std::mutex other;", {}},
        {"MyInheritingMutex other;", {}},
        {"class InheritingMutex {", {}},
        {"~InheritingMutex() { pthread_mutex_destroy(&mutex_); }", {}},
        {"using Lock = std::mutex;", {}},
    };
    // Runs without aliases, so only the built-in lock types count. The code is streamed to tell
    // which case failed, as they all share this one check.
    for (auto& c : cases) EXPECT_EQ(DeclaredOnLine(c.code), c.declared) << c.code;
}

// A lock type under another name (using, typedef, an alias of an alias) declares locks too; a
// header's alias counts in the files given it.
TEST(LockScan, FindsLocksDeclaredThroughAnAlias) {
    const std::string text =
        "using Mutex = std::mutex;\n"
        "typedef pthread_mutex_t RawLock;\n"
        "using Again = Mutex;\n"
        "class Queue {\n"
        "    mutable Mutex lock_;\n"
        "    RawLock raw_ = PTHREAD_MUTEX_INITIALIZER;\n"
        "    Again again_, other_;\n"
        "    std::lock_guard<Mutex> Hold();\n"
        "    pal::CountedLock<Mutex> counted_;\n"
        "    void Take(Mutex& m);\n"
        "    MutexTable table_;\n"
        "};\n";
    std::vector<std::pair<int, std::string>> got;
    for (auto& d : forcedend::ScanText("A/q.h", text)) got.emplace_back(d.line, d.identifier);
    std::vector<std::pair<int, std::string>> want = {{5, "lock_"}, {6, "raw_"}, {7, "again_"}, {7, "other_"}};
    EXPECT_EQ(got, want);

    got.clear();
    // The alias comes in as an argument, the way ScanTree passes on what headers define, since
    // this text defines none. The second line declares a pointer and stays out.
    for (auto& d : forcedend::ScanText("A/user.cpp", "static Mutex s_lock;\nMutex* s_p;\n", {"Mutex"}))
        got.emplace_back(d.line, d.identifier);
    EXPECT_EQ(got, (std::vector<std::pair<int, std::string>>{{1, "s_lock"}}));
}

TEST(LockScan, SkipsCommentsAndLiteralsAndCountsLines) {
    // Each line sets one trap: a line comment, a block comment that ends in mid-line, a string
    // with a lock and a ';' inside, and a quote as a character literal. Were that quote taken for
    // the start of a string, afterQuote would be lost. The line numbers show that blanking keeps
    // the line breaks.
    const std::string text =
        "// std::mutex commented;\n"
        "/* std::mutex blocked;\n"
        "   std::mutex stillBlocked; */ std::mutex after;\n"
        "const char* s = \"std::mutex quoted;\"; std::mutex real;\n"
        "char q = '\"'; std::mutex afterQuote;\n"
        "std::mutex last; // std::mutex trailing;\n";
    auto found = forcedend::ScanText("A/b.cpp", text);
    std::vector<std::pair<int, std::string>> got;
    for (auto& d : found) got.emplace_back(d.line, d.identifier);
    std::vector<std::pair<int, std::string>> want = {{3, "after"}, {4, "real"}, {5, "afterQuote"}, {6, "last"}};
    EXPECT_EQ(got, want);
}

TEST(LockScan, TableRowsAreCheckedAgainstTheDeclarations) {
    std::vector<std::string> errors;
    auto rows = forcedend::ParseTable("sites-x.txt",
                                      "# comment\n"
                                      "\n"
                                      "A/a.cpp\ts_lock\tservice\tonly the service thread\n"
                                      "A/a.cpp\tgone\tleft\tno longer there\n"
                                      "A/a.cpp\ts_lock\tquiet\ttwice\n"
                                      "B/b.cpp\tm\tleft\toutside the judged prefix\n"
                                      "A/a.cpp\tbad\tmaybe\tunknown verdict\n"
                                      "A/a.cpp\tnoreason\twait\t \n"
                                      "A/a.cpp only spaces\n"
                                      "A/a.cpp\tlock_\tquiet\tthe first class's member\n",
                                      errors);
    ASSERT_EQ(rows.size(), 5u);
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_NE(errors[0].find("sites-x.txt:7: unknown verdict 'maybe'"), std::string::npos) << errors[0];
    EXPECT_NE(errors[1].find("sites-x.txt:8: the row gives no reason"), std::string::npos) << errors[1];
    EXPECT_NE(errors[2].find("sites-x.txt:9: not a row"), std::string::npos) << errors[2];

    // Chosen to meet the rows in each way: s_lock has one declaration for two rows, lock_ two for
    // one, A/c.cpp has no row at all, and gone is a row nothing declares.
    std::vector<forcedend::Declaration> declared = {
        {"A/a.cpp", 10, "s_lock"}, {"A/a.cpp", 20, "lock_"}, {"A/a.cpp", 30, "lock_"},
        {"A/c.cpp", 5, "s_lock"},  {"B/b.cpp", 1, "other"}};
    // The blanks around "A/" have to be trimmed, or no path would begin with it. Nothing begins
    // with "C/", and B/b.cpp stays out on both sides.
    auto messages = forcedend::Compare(declared, rows, forcedend::SplitPrefixes(" A/ ,C/"));
    std::vector<std::string> want = {
        // A second lock of the same name in the file (a member of another class) is not judged
        // by the first one's row.
        "A/a.cpp:30: lock_ has no row in tests/forcedend/sites-*.txt (declared 2 times in that file, rows for 1: "
        "one row for each, in the order of the declarations)",
        "A/c.cpp:5: s_lock has no row in tests/forcedend/sites-*.txt",
        "sites-x.txt:4: A/a.cpp gone has a row but no uncounted declaration in that file",
        "sites-x.txt:5: A/a.cpp s_lock has a row already at sites-x.txt:3",
    };
    EXPECT_EQ(messages, want);

    // Judged whole, B's row and declaration are compared too.
    messages = forcedend::Compare(declared, rows, {});
    // The four messages from before plus two for B/b.cpp: other has no row, and the row for m has
    // no declaration.
    EXPECT_EQ(messages.size(), 6u);
}

}  // namespace
