// What large and broken files cost: lines longer than the read buffer, texts and ids larger than
// a chunk, tens of thousands of texts on a few heap blocks, and reloads that give back what they
// take.
#include "TextListFixture.h"

#include "PalLowHeap.h"

namespace dyntexttest {
namespace {

TEST_F(TextLists, ALineLongerThanTheBufferIsSkippedAndTheFileGoesOn) {
    const std::string longLine = "Long;" + std::string(200, 'x') + ";y\n";
    WriteText("lists/long.csv", "ID;Default;en\nA;a;1\n" + longLine + longLine + "B;b;2\n");
    WriteText("lists/long16.txt", "ID\tDefault\ten\nA\ta\t1\n" + std::string(300, 'z') + "\nB\tb\t2\n", Encoding::Utf16Be);
    // The first line itself too long: it is gone, and the header with it.
    WriteText("lists/longhead.csv", "ID;Default;" + std::string(100, 'h') + ";en\nC;c;3\n");
    Start("MaxTextListLine=64\nTextListFile.0=lists/long.csv\nTextListFile.1=lists/long16.txt\n"
          "TextListFile.2=lists/longhead.csv\nStartupLanguage=en\n");
    EXPECT_STREQ(Text("long", "A"), "1");
    EXPECT_STREQ(Text("long", "B"), "2");
    EXPECT_STREQ(Default("long", "Long"), "");
    EXPECT_STREQ(Text("long16", "A"), "1");
    EXPECT_STREQ(Text("long16", "B"), "2");
    EXPECT_STREQ(Default("longhead", "C"), "c");
    EXPECT_STREQ(Text("longhead", "C"), "");
    const std::string log = Log();
    const std::string entry = "<file>lists/long.csv</file> is longer than MaxTextListLine allows";
    ASSERT_NE(log.find(entry), std::string::npos) << log;
    EXPECT_EQ(log.find(entry, log.find(entry) + 1), std::string::npos) << "one entry per file";
}

TEST_F(TextLists, ATextOrIdLargerThanAChunkIsNotStored) {
    // 30000 characters of UTF-16 fill a text chunk, 30000 bytes a key chunk.
    const std::string big(30000, 't');
    const std::string bigId(30001, 'i');
    WriteText("lists/big.csv", "ID;Default;en\nBig;" + big + ";x\nFits;" + big.substr(1) + ";y\n" + bigId +
                                   ";z;z\nAfter;after;z\n");
    Start("TextListFile.0=lists/big.csv\nStartupLanguage=en\n");
    EXPECT_STREQ(Default("big", "Big"), "");
    EXPECT_STREQ(Text("big", "Big"), "x");
    EXPECT_EQ(std::string(Default("big", "Fits")), big.substr(1));
    EXPECT_STREQ(Default("big", "After"), "after");
    // The text, and the id in each of the two kinds.
    const std::string log = Log();
    auto count = [&log](const std::string& entry) {
        size_t n = 0;
        for (size_t at = log.find(entry); at != std::string::npos; at = log.find(entry, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("<size>60002</size> bytes is larger than a chunk and is not stored"), 1u) << log;
    EXPECT_EQ(count("<size>30002</size> bytes is larger than a chunk and is not stored"), 2u) << log;
}

std::string ManyTexts(int count) {
    std::string file = "ID;Default;de;en\n";
    for (int i = 0; i < count; ++i) {
        const std::string n = std::to_string(i);
        file += "K" + n + ";Default " + n + ";German " + n + ";English " + n + "\n";
    }
    return file;
}

TEST_F(TextLists, FiftyThousandTextsTakeAFewDozenHeapBlocks) {
    Write("lists/many.csv", ManyTexts(50000));
    Start("TextListFile.0=lists/many.csv\n");
    const pal::lowheap::Stats before = pal::lowheap::GetStats();
    Language("en");
    const pal::lowheap::Stats loaded = pal::lowheap::GetStats();
    EXPECT_STREQ(Default("many", "K49999"), "Default 49999");
    EXPECT_STREQ(Text("many", "K12345"), "English 12345");
    // 100000 texts with their ids: the chunks, the pools' extensions, two tables and two indexes.
    const size_t blocks = loaded.usedBlocks - before.usedBlocks;
    EXPECT_LT(blocks, 100u);
    RecordProperty("HeapBlocks", static_cast<int>(blocks));
}

TEST_F(TextLists, AHundredReloadsLeaveTheHeapAsItWas) {
    // Texts over several chunks of each pool.
    Write("lists/many.csv", ManyTexts(6000));
    Start("TextListFile.0=lists/many.csv\n");
    Language("en");
    EXPECT_STREQ(Text("many", "K10"), "English 10");
    const pal::lowheap::Stats first = pal::lowheap::GetStats();
    for (int i = 0; i < 100; ++i) {
        if (i % 10 == 0) {
            ReloadAll();
        } else {
            Language(i % 2 == 0 ? "en" : "de");
        }
        // The 8-bit forms live in the chunks as well.
        EXPECT_NE(Text("many", "K" + std::to_string(i)), nullptr);
    }
    Language("en");
    const pal::lowheap::Stats after = pal::lowheap::GetStats();
    EXPECT_EQ(after.usedBytes, first.usedBytes);
    EXPECT_EQ(after.usedBlocks, first.usedBlocks);
    EXPECT_STREQ(Text("many", "K5999"), "English 5999");
}

}  // namespace
}  // namespace dyntexttest
