#include "LockScan.h"

#include <gtest/gtest.h>

using forcedend::DeclaredOnLine;

namespace {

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
        {"int Take(pthread_mutex_t m);", {}},
        {"pthread_mutex_lock(&m);", {}},
        {"std::mutexes list;", {}},
        {"my::std::mutex other;", {}},
        {"MyInheritingMutex other;", {}},
        {"class InheritingMutex {", {}},
        {"~InheritingMutex() { pthread_mutex_destroy(&mutex_); }", {}},
        {"using Lock = std::mutex;", {}},
    };
    for (auto& c : cases) EXPECT_EQ(DeclaredOnLine(c.code), c.declared) << c.code;
}

TEST(LockScan, SkipsCommentsAndLiteralsAndCountsLines) {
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
                                      "A/a.cpp only spaces\n",
                                      errors);
    ASSERT_EQ(rows.size(), 4u);
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_NE(errors[0].find("sites-x.txt:7: unknown verdict 'maybe'"), std::string::npos) << errors[0];
    EXPECT_NE(errors[1].find("sites-x.txt:8: the row gives no reason"), std::string::npos) << errors[1];
    EXPECT_NE(errors[2].find("sites-x.txt:9: not a row"), std::string::npos) << errors[2];

    std::vector<forcedend::Declaration> declared = {
        {"A/a.cpp", 10, "s_lock"}, {"A/a.cpp", 20, "s_lock"}, {"A/c.cpp", 5, "s_lock"}, {"B/b.cpp", 1, "other"}};
    auto messages = forcedend::Compare(declared, rows, forcedend::SplitPrefixes(" A/ ,C/"));
    std::vector<std::string> want = {
        "sites-x.txt:5: A/a.cpp s_lock has a row already at sites-x.txt:3",
        "A/c.cpp:5: s_lock has no row in tests/forcedend/sites-*.txt",
        "sites-x.txt:4: A/a.cpp gone has a row but no uncounted declaration in that file",
    };
    EXPECT_EQ(messages, want);

    // Judged whole, B's row and declaration are compared too.
    messages = forcedend::Compare(declared, rows, {});
    EXPECT_EQ(messages.size(), 5u);
}

}  // namespace
