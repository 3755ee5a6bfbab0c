// The image cache of an instance as one table: lookups by key, adds, a full cache, eviction of
// the least used entry, removal, ageing, and that every entry's bitmap is freed exactly once
// (the sanitizer build checks the frees).
#include "CmpTargetVisuImageCache.h"
#include "CmpTargetVisuItf.h"

#include "CmpLogTestCapture.h"
#include "CmpMemPoolItf.h"
#include "ComponentRecords.h"
#include "PalProgram.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

// A BMP of one white pixel.
std::string OnePixelBmp() {
    const unsigned char bytes[] = {'B', 'M', 58, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0, 40, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0,
                                   1, 0, 24, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                   255, 255, 255, 0};
    return std::string(reinterpret_cast<const char*>(bytes), sizeof(bytes));
}

class ImageCache : public ::testing::Test {
protected:
    void SetUp() override {
        static const bool pools = velmora::test::RunHooks(CmpMemPool__Entry, {CH_PREINIT, CH_INIT});
        ASSERT_TRUE(pools);
        pal::SetProgramDirectoryForTest(dir_.path());
        std::ofstream(dir_.file("pixel.bmp"), std::ios::binary) << OnePixelBmp();
        ASSERT_EQ(SysGraphicCreateCompatibleDeviceContextWithCustomSize(reinterpret_cast<RTS_HANDLE>(1), 4, 4, &dc_),
                  ERR_OK);
    }
    void TearDown() override {
        TargetVisuImageCacheDestroy(cache_);
        for (SysGraphicBitmap bitmap : own_) SysGraphicFreeBitmap(dc_, bitmap);
        SysGraphicDeleteDeviceContext(nullptr, dc_);
    }

    // A decoded bitmap; the cache takes it over when Add succeeds.
    SysGraphicBitmap NewBitmap() {
        SysGraphicBitmap bitmap = RTS_INVALID_HANDLE;
        EXPECT_EQ(SysGraphicCreateBitmap(dc_, "pixel.bmp", 0, 0, &bitmap), ERR_OK);
        return bitmap;
    }
    // Adds a new bitmap under the key and hands it out.
    SysGraphicBitmap Add(const char* path, RTS_I32 mode = 0, RTS_UI32 colour = 0) {
        SysGraphicBitmap bitmap = NewBitmap();
        EXPECT_EQ(TargetVisuImageCacheAdd(cache_, path, dc_, bitmap, mode, colour), ERR_OK) << path;
        return bitmap;
    }
    SysGraphicBitmap Lookup(const char* path, RTS_I32 mode = 0, RTS_UI32 colour = 0) {
        return TargetVisuImageCacheLookup(cache_, path, mode, colour);
    }
    std::vector<std::string> Paths() const {
        std::vector<std::string> paths;
        for (RTS_I32 i = 0; i < cache_->Count; ++i) paths.emplace_back(cache_->Entries[i].Path);
        return paths;
    }
    RTS_UI32 UseOf(SysGraphicBitmap bitmap) const {
        for (RTS_I32 i = 0; i < cache_->Count; ++i) {
            if (cache_->Entries[i].Bitmap == bitmap) return cache_->Entries[i].UseCount;
        }
        return 0xFFFFFFFF;
    }

    velmora::test::TestDir dir_;
    SysGraphicDeviceContext dc_ = RTS_INVALID_HANDLE;
    TargetVisuImageCache* cache_ = nullptr;
    std::vector<SysGraphicBitmap> own_;  // bitmaps the cache did not take
};

TEST_F(ImageCache, ACacheNeedsACapacityAndMemory) {
    cmplog::testing::EntryCapture log;
    EXPECT_EQ(TargetVisuImageCacheCreate(0), nullptr);
    EXPECT_EQ(TargetVisuImageCacheCreate(-5), nullptr);
    EXPECT_TRUE(log.entries().empty()) << log.text();
    // An entry array larger than memory can hold.
    EXPECT_EQ(TargetVisuImageCacheCreate(INT32_MAX), nullptr);
    ASSERT_EQ(log.entries().size(), 1u);
    EXPECT_EQ(log.text(), "cmp=0x52 class=0x2 err=17 info=0: Not enough memory for Bitmapbuffer\n");

    cache_ = TargetVisuImageCacheCreate(TARGETVISU_DEFAULT_BITMAP_BUFFER_SIZE);
    ASSERT_NE(cache_, nullptr);
    EXPECT_EQ(cache_->Capacity, 50);
    EXPECT_EQ(TargetVisuImageCacheIsEmpty(cache_), 1);
    EXPECT_EQ(TargetVisuImageCacheIsEmpty(nullptr), 1);
}

TEST_F(ImageCache, EntriesAreFoundByPathModeAndColour) {
    cache_ = TargetVisuImageCacheCreate(10);
    const SysGraphicBitmap plain = Add("visu/b.png");
    const SysGraphicBitmap keyed = Add("visu/b.png", 8, 0x00FF00FF);
    const SysGraphicBitmap other = Add("visu/a.png");
    // Colours far apart: their order holds although their difference does not fit an i32.
    const SysGraphicBitmap dark = Add("visu/c.png", 8, 0x00000000);
    const SysGraphicBitmap half = Add("visu/c.png", 8, 0x80000000);
    const SysGraphicBitmap quarter = Add("visu/c.png", 8, 0x40000000);
    const SysGraphicBitmap opaque = Add("visu/c.png", 8, 0xFF000000);
    EXPECT_EQ(TargetVisuImageCacheIsEmpty(cache_), 0);
    EXPECT_EQ(Paths(), (std::vector<std::string>{"visu/a.png", "visu/b.png", "visu/b.png", "visu/c.png", "visu/c.png",
                                                 "visu/c.png", "visu/c.png"}));

    EXPECT_EQ(Lookup("visu/b.png"), plain);
    EXPECT_EQ(Lookup("visu/b.png", 8, 0x00FF00FF), keyed);
    EXPECT_EQ(Lookup("visu/a.png"), other);
    EXPECT_EQ(Lookup("visu/c.png", 8, 0x00000000), dark);
    EXPECT_EQ(Lookup("visu/c.png", 8, 0x80000000), half);
    EXPECT_EQ(Lookup("visu/c.png", 8, 0x40000000), quarter);
    EXPECT_EQ(Lookup("visu/c.png", 8, 0xFF000000), opaque);
    EXPECT_EQ(Lookup("visu/b.png", 8, 0x00FF00FE), RTS_INVALID_HANDLE);
    EXPECT_EQ(Lookup("visu/b.png", 0, 0x00FF00FF), RTS_INVALID_HANDLE);
    EXPECT_EQ(Lookup("visu/d.png"), RTS_INVALID_HANDLE);
    // Two names that differ in case are two files.
    EXPECT_EQ(Lookup("VISU/B.PNG"), RTS_INVALID_HANDLE);
    const SysGraphicBitmap upper = Add("VISU/B.PNG");
    EXPECT_EQ(Lookup("VISU/B.PNG"), upper);
    EXPECT_EQ(Lookup("visu/b.png"), plain);
    EXPECT_EQ(TargetVisuImageCacheLookup(nullptr, "visu/a.png", 0, 0), RTS_INVALID_HANDLE);

    // The same key twice gives two entries; a lookup finds one of them.
    const SysGraphicBitmap again = Add("visu/a.png");
    const SysGraphicBitmap found = Lookup("visu/a.png");
    EXPECT_TRUE(found == other || found == again);
    EXPECT_EQ(cache_->Count, 9);
}

TEST_F(ImageCache, AddsThatCannotBeKeptLeaveTheBitmapWithTheCaller) {
    cache_ = TargetVisuImageCacheCreate(2);
    const SysGraphicBitmap bitmap = NewBitmap();
    own_.push_back(bitmap);
    EXPECT_EQ(TargetVisuImageCacheAdd(nullptr, "a", dc_, bitmap, 0, 0), ERR_PARAMETER);
    EXPECT_EQ(TargetVisuImageCacheAdd(cache_, nullptr, dc_, bitmap, 0, 0), ERR_PARAMETER);
    EXPECT_EQ(TargetVisuImageCacheAdd(cache_, "", dc_, bitmap, 0, 0), ERR_PARAMETER);
    EXPECT_EQ(TargetVisuImageCacheAdd(cache_, "a", RTS_INVALID_HANDLE, bitmap, 0, 0), ERR_PARAMETER);
    EXPECT_EQ(TargetVisuImageCacheAdd(cache_, "a", dc_, RTS_INVALID_HANDLE, 0, 0), ERR_PARAMETER);
    Add("a");
    Add("b");
    EXPECT_EQ(TargetVisuImageCacheAdd(cache_, "c", dc_, bitmap, 0, 0), ERR_NO_BUFFER);
    EXPECT_EQ(cache_->Count, 2);
    EXPECT_EQ(Lookup("c"), RTS_INVALID_HANDLE);
}

TEST_F(ImageCache, UseCountsRiseWithHitsUpTo1000AndFallWithEveryPaintBuffer) {
    cache_ = TargetVisuImageCacheCreate(4);
    const SysGraphicBitmap drawn = Add("drawn");
    const SysGraphicBitmap idle = Add("idle");
    EXPECT_EQ(UseOf(drawn), 1000u);
    // Hit on every executed paint buffer: it stays at the top.
    for (int paint = 0; paint < 5; ++paint) {
        EXPECT_EQ(Lookup("drawn"), drawn);
        TargetVisuImageCacheAge(cache_);
    }
    EXPECT_EQ(UseOf(drawn), 999u);
    EXPECT_EQ(Lookup("drawn"), drawn);
    EXPECT_EQ(Lookup("drawn"), drawn);
    EXPECT_EQ(UseOf(drawn), 1000u);
    EXPECT_EQ(UseOf(idle), 995u);
    // Not below 0.
    for (int paint = 0; paint < 1000; ++paint) TargetVisuImageCacheAge(cache_);
    EXPECT_EQ(UseOf(idle), 0u);
    TargetVisuImageCacheAge(nullptr);
}

TEST_F(ImageCache, EvictionTakesTheLeastUsedAndNeverTheBitmapToKeep) {
    cache_ = TargetVisuImageCacheCreate(8);
    EXPECT_EQ(TargetVisuImageCacheEvict(cache_, RTS_INVALID_HANDLE), 0);  // empty
    EXPECT_EQ(TargetVisuImageCacheEvict(nullptr, RTS_INVALID_HANDLE), 0);
    const SysGraphicBitmap only = Add("only");
    EXPECT_EQ(TargetVisuImageCacheEvict(cache_, only), 0);
    EXPECT_EQ(cache_->Count, 1);

    const SysGraphicBitmap b = Add("b");
    Add("c");
    const SysGraphicBitmap d = Add("d");
    TargetVisuImageCacheAge(cache_);  // all 999
    Lookup("b");
    Lookup("only");  // 1000: b, only; 999: c, d
    // Of equal counts the first in key order goes.
    EXPECT_EQ(TargetVisuImageCacheEvict(cache_, RTS_INVALID_HANDLE), 1);
    EXPECT_EQ(Paths(), (std::vector<std::string>{"b", "d", "only"}));
    // The least used is kept when asked: the next least goes.
    EXPECT_EQ(TargetVisuImageCacheEvict(cache_, d), 1);
    EXPECT_EQ(Paths(), (std::vector<std::string>{"d", "only"}));
    // The first entry kept: the candidates begin at the second.
    EXPECT_EQ(TargetVisuImageCacheEvict(cache_, d), 1);
    EXPECT_EQ(Paths(), (std::vector<std::string>{"d"}));
    EXPECT_EQ(UseOf(b), 0xFFFFFFFFu);
}

TEST_F(ImageCache, ABitmapIsRemovedByItselfAndTheRestStaySorted) {
    cache_ = TargetVisuImageCacheCreate(4);
    Add("a");
    const SysGraphicBitmap b = Add("b");
    Add("c");
    EXPECT_EQ(TargetVisuImageCacheRemoveBitmap(cache_, b), 1);
    EXPECT_EQ(TargetVisuImageCacheRemoveBitmap(cache_, b), 0);
    EXPECT_EQ(TargetVisuImageCacheRemoveBitmap(nullptr, b), 0);
    EXPECT_EQ(Paths(), (std::vector<std::string>{"a", "c"}));
    EXPECT_NE(Lookup("c"), RTS_INVALID_HANDLE);
    // What stays is freed with the cache (TearDown).
}

}  // namespace
