// Language switches and loads, the registry of files with its settings, the text-list directory,
// and the id walk of the IEC interface.
#include "TextListFixture.h"

#include "SysExceptItf.h"

#include <future>
#include <memory>
#include <thread>

#include <set>
#include <vector>

namespace dyntexttest {
namespace {

TEST_F(TextLists, ALanguageSwitchReloadsOnlyWhatItMust) {
    WriteText("lists/ui.csv", "ID;Default;de;en\nK;D1;G1;E1\n");
    Start("TextListFile.0=lists/ui.csv\n");
    // Nothing is loaded before the first switch.
    EXPECT_STREQ(Default("ui", "K"), "");
    Language("de");
    EXPECT_STREQ(Default("ui", "K"), "D1");
    EXPECT_STREQ(Text("ui", "K"), "G1");

    WriteText("lists/ui.csv", "ID;Default;de;en\nK;D2;G2;E2\n");
    // The same language in other letters: nothing is read again, and the caller's name is
    // lower-cased all the same.
    EXPECT_EQ(Language("DE"), "de");
    EXPECT_STREQ(Text("ui", "K"), "G1");
    EXPECT_EQ(CurrentLanguage(), "de");
    // Another language: its texts only, the default texts stay.
    EXPECT_EQ(Language("En"), "en");
    EXPECT_EQ(CurrentLanguage(), "en");
    EXPECT_STREQ(Text("ui", "K"), "E2");
    EXPECT_STREQ(Default("ui", "K"), "D1");
    // The explicit loads: the defaults alone, then everything.
    WriteText("lists/ui.csv", "ID;Default;de;en\nK;D3;G3;E3\n");
    LoadDefaults();
    EXPECT_STREQ(Default("ui", "K"), "D3");
    EXPECT_STREQ(Text("ui", "K"), "E2");
    ReloadAll();
    EXPECT_STREQ(Text("ui", "K"), "E3");
    // An empty name changes nothing.
    Language("");
    EXPECT_EQ(CurrentLanguage(), "en");
}

TEST_F(TextLists, UnregisteringAnyFileDropsAllTextsAndTheLanguage) {
    WriteText("lists/one.csv", "ID;Default;en\nA;a;1\n");
    WriteText("lists/two.csv", "ID;Default;en\nB;b;2\n");
    Start("TextListFile.0=lists/one.csv\nTextListFile.1=lists/two.csv\nStartupLanguage=en\n");
    EXPECT_STREQ(Text("one", "A"), "1");
    EXPECT_STREQ(Text("two", "B"), "2");
    // A name never registered answers 1 and drops the texts all the same.
    EXPECT_EQ(Unregister("lists/three.csv"), 1u);
    EXPECT_STREQ(Text("two", "B"), "");
    EXPECT_STREQ(Default("one", "A"), "");
    EXPECT_EQ(CurrentLanguage(), "");
    Language("en");
    EXPECT_STREQ(Text("two", "B"), "2");
    // The registered name in other letters.
    EXPECT_EQ(Unregister("LISTS/ONE.CSV"), 0u);
    EXPECT_STREQ(Text("two", "B"), "");
    Language("en");
    EXPECT_STREQ(Text("one", "A"), "");
    EXPECT_STREQ(Text("two", "B"), "2");
    // The freed entry is taken again; a registered file is read only by a load.
    EXPECT_EQ(Register("lists/one.csv"), 0u);
    EXPECT_STREQ(Text("one", "A"), "");
    ReloadAll();
    EXPECT_STREQ(Text("one", "A"), "1");
}

TEST_F(TextLists, NumberedFilesAreReadUpToTheFirstGapAndTheStartupLanguageLoadsThem) {
    WriteText("lists/zero.csv", "ID;Default;en\nA;a;0\n");
    WriteText("lists/two.csv", "ID;Default;en\nB;b;2\n");
    Start("TextListFile.0=lists/zero.csv\nTextListFile.2=lists/two.csv\nStartupLanguage=EN\n");
    EXPECT_EQ(CurrentLanguage(), "en");
    EXPECT_STREQ(Text("zero", "A"), "0");
    EXPECT_STREQ(Default("two", "B"), "");
    // Not registered at start: unregistering it answers 1.
    EXPECT_EQ(Unregister("lists/two.csv"), 1u);
}

TEST_F(TextLists, AnEightBitLookupConvertsOnceAndTheWideTextStays) {
    WriteText("lists/conv.csv", "ID;Default;en\nK;Grüße;€ sign\n");
    Start("TextListFile.0=lists/conv.csv\nStartupLanguage=en\n");
    const char16_t* wide = nullptr;
    {
        visufctgettextw_struct p{const_cast<char*>("conv"), const_cast<char*>("K"), nullptr};
        visufctgettextw(&p);
        wide = p.VisuFctGetTextW;
    }
    const char* first = Text("conv", "K");
    const char* second = Text("conv", "K");
    EXPECT_EQ(first, second);
    EXPECT_EQ(std::string(first), "\x80 sign");
    visufctgettextw_struct again{const_cast<char*>("conv"), const_cast<char*>("K"), nullptr};
    visufctgettextw(&again);
    EXPECT_EQ(again.VisuFctGetTextW, wide);
    EXPECT_EQ(std::u16string(again.VisuFctGetTextW), u"\u20AC sign");
    // The dynamic-text names are the same functions.
    dynamictextgettext_struct d{const_cast<char*>("conv"), const_cast<char*>("K"), nullptr};
    dynamictextgettext(&d);
    EXPECT_EQ(d.VisuFctGetText, first);
    dynamictextgetdefaulttextw_struct dw{const_cast<char*>("conv"), const_cast<char*>("K"), nullptr};
    dynamictextgetdefaulttextw(&dw);
    EXPECT_EQ(std::u16string(dw.VisuFctGetTextW), u"Grüße");
}

TEST_F(TextLists, TheTextListDirectoryIsWhereMissingFilesAreLookedFor) {
    WriteText("lists/sub/moved.csv", "ID;Default;en\nK;found;F\n");
    Start("TextListPath=lists\nTextListFile.0=elsewhere/moved.csv\nStartupLanguage=en\n");
    EXPECT_STREQ(Text("moved", "K"), "");
    // A directory without a separator at its end gets one.
    dynamictextregisterpath_struct path{const_cast<char*>("lists/sub"), 0xEEEE};
    dynamictextregisterpath(&path);
    EXPECT_EQ(path.DynamicTextRegisterPath, 0u);
    ReloadAll();
    EXPECT_STREQ(Text("moved", "K"), "F");
}

struct Walk {
    std::vector<std::string> ids;
    RTS_UI32 user = 0;
    size_t stopAfter = 1000;
    bool reloadInside = false;
    const char* textInside = nullptr;
};
Walk* s_walk = nullptr;

// An IEC function: one pointer to its record.
void WalkFunction(void* pParams) {
    auto* p = static_cast<DynTextIterateParams*>(pParams);
    s_walk->ids.push_back(p->pszTextIndex);
    s_walk->user = p->ulUserValue;
    if (s_walk->reloadInside) {
        dynamictextreloadtexts_struct reload{0};
        dynamictextreloadtexts(&reload);
    }
    // The lock is recursive: texts may be read on the walk's thread.
    visufctgettext_struct text{const_cast<char*>("walk"), p->pszTextIndex, nullptr};
    visufctgettext(&text);
    s_walk->textInside = text.VisuFctGetText;
    p->bContinue = s_walk->ids.size() < s_walk->stopAfter ? 1 : 0;
}

RTS_UI32 Iterate(const char* list, RTS_UI32 user) {
    RTS_VOID_FCTPTR cell = reinterpret_cast<RTS_VOID_FCTPTR>(&WalkFunction);
    dynamictextiterateindices_struct p{const_cast<char*>(list), &cell, user, 0xEEEE};
    dynamictextiterateindices(&p);
    return p.DynamicTextIterateIndices;
}

TEST_F(TextLists, TheIdWalkCallsTheIecFunctionPerDefaultIdWhileItAnswersTrue) {
    WriteText("lists/walk.csv", "ID;Default;en\nA;a;1\nB;b;2\nC;c;3\n");
    Start("TextListFile.0=lists/walk.csv\nStartupLanguage=en\n");
    Walk walk;
    s_walk = &walk;
    EXPECT_EQ(Iterate("WALK", 77), 0u);
    EXPECT_EQ(std::set<std::string>(walk.ids.begin(), walk.ids.end()), (std::set<std::string>{"A", "B", "C"}));
    EXPECT_EQ(walk.user, 77u);
    ASSERT_NE(walk.textInside, nullptr);

    walk = Walk{};
    walk.stopAfter = 2;
    EXPECT_EQ(Iterate("walk", 1), 0u);
    EXPECT_EQ(walk.ids.size(), 2u);

    // A reload from inside the walk would free the table being walked: it is refused.
    walk = Walk{};
    walk.reloadInside = true;
    EXPECT_EQ(Iterate("walk", 1), 0u);
    EXPECT_EQ(walk.ids.size(), 3u);
    EXPECT_NE(Log().find("cannot be reloaded while their ids are walked"), std::string::npos);

    EXPECT_EQ(Iterate("none", 1), static_cast<RTS_UI32>(ERR_NO_OBJECT));
    EXPECT_EQ(Iterate("", 1), static_cast<RTS_UI32>(ERR_PARAMETER));
    dynamictextiterateindices_struct nulls{const_cast<char*>("walk"), nullptr, 0, 0xEEEE};
    dynamictextiterateindices(&nulls);
    EXPECT_EQ(nulls.DynamicTextIterateIndices, static_cast<RTS_UI32>(ERR_PARAMETER));
    s_walk = nullptr;
}

// An IEC function that faults (raised here as application code raises an exception).
void FaultingWalkFunction(void* pParams) {
    static_cast<DynTextIterateParams*>(pParams)->bContinue = 1;
    SysExceptGenerateException(SYSEXCEPT_CALLING_TASK, RTSEXCPT_ACCESS_VIOLATION, SYSEXCEPT_MAPPING_NONE, SysCpuContext{});
}

// The walk's IEC function faults on a thread whose try frames reach the code that called the
// walk (a task's cycle): the fault must not leave the walk with the texts' lock held and the
// walk counted, which kept every other task's lookups waiting and refused every reload for good.
TEST_F(TextLists, AFaultInTheIdWalksFunctionEndsTheWalkAndLeavesTheTextsUsable) {
    WriteText("lists/walk.csv", "ID;Default;en\nA;a;1\nB;b;2\n");
    Start("TextListFile.0=lists/walk.csv\nStartupLanguage=en\n");
    // The start-up anchor of try frames serves every thread.
    ASSERT_TRUE(RunHooks(SysExcept__Entry, {CH_PREINIT}));
    RTS_UI32 result = 0xEEEE;
    bool outerResumed = false;
    std::thread([&] {
        SysExceptTryFrame frame;
        frame.entered = 0;
        SYSEXCEPT_SETJMP(&frame);
        while (SysExceptTry(&frame) == 0) {
            RTS_VOID_FCTPTR cell = reinterpret_cast<RTS_VOID_FCTPTR>(&FaultingWalkFunction);
            dynamictextiterateindices_struct p{const_cast<char*>("walk"), &cell, 0, 0xEEEE};
            dynamictextiterateindices(&p);
            result = p.DynamicTextIterateIndices;
        }
        outerResumed = SysExceptCatch(&frame) == ERR_OK;
    }).join();
    RunHooks(SysExcept__Entry, {CH_POSTEXIT});
    EXPECT_FALSE(outerResumed);
    EXPECT_EQ(result, static_cast<RTS_UI32>(ERR_EXCEPTION));

    // Another thread reads and reloads the texts (a hang guard of 20 s).
    auto other = std::make_shared<std::promise<std::string>>();
    std::future<std::string> done = other->get_future();
    std::thread([other] {
        ReloadAll();
        other->set_value(Text("walk", "B"));
    }).detach();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the texts' lock is still held";
    EXPECT_EQ(done.get(), "2");
    EXPECT_EQ(Log().find("cannot be reloaded while their ids are walked"), std::string::npos) << Log();
}

TEST_F(TextLists, AnEightBitFileReadForTheLanguageOnlyLeavesAnEmptyDefaultTable) {
    WriteText("lists/first.csv", "ID;Default;en\nA;a;1\n");
    WriteText("lists/late8.csv", "ID;Default;en\nB;b;2\n");
    WriteText("lists/late16.csv", "ID;Default;en\nC;c;3\n", Encoding::Utf16Le);
    Start("TextListFile.0=lists/first.csv\nStartupLanguage=en\n");
    Walk walk;
    s_walk = &walk;
    EXPECT_EQ(Register("lists/late8.csv"), 0u);
    EXPECT_EQ(Register("lists/late16.csv"), 0u);
    Language("de");
    EXPECT_EQ(Iterate("late8", 0), 0u);
    EXPECT_TRUE(walk.ids.empty());
    EXPECT_EQ(Iterate("late16", 0), static_cast<RTS_UI32>(ERR_NO_OBJECT));
    s_walk = nullptr;
}

}  // namespace
}  // namespace dyntexttest
