// Text-list files as the text lists read them: the input's first byte chooses the name's end
// (bit 0: ".txt", else ".csv") and the language (bit 1: "de", else "en"); the rest is the file,
// registered as application code registers it and loaded by the language switch, with a read
// buffer of 128 bytes so that long lines are common. Every id of the list is walked and its
// texts read in both forms; a lookup never gives a null pointer and the 8-bit form is made once.
// Unregistering the file drops the texts again, so every input starts from none.
#include "FuzzSupport.h"

#include "VurOvaduzeVariItf.h"

#include <cstring>
#include <string>

namespace {

using velmora::fuzz::Fail;

constexpr const char* kList = "fuzz";
int s_walked = 0;

void Check(const char* id) {
    visufctgettext_struct text{const_cast<char*>(kList), const_cast<char*>(id), nullptr};
    visufctgettext(&text);
    visufctgettext_struct again = text;
    visufctgettext(&again);
    if (text.VisuFctGetText == nullptr || again.VisuFctGetText != text.VisuFctGetText) Fail("the 8-bit text moved");
    visufctgetdefaulttextw_struct wide{const_cast<char*>(kList), const_cast<char*>(id), nullptr};
    visufctgetdefaulttextw(&wide);
    visufctgetdefaulttext_struct narrow{const_cast<char*>(kList), const_cast<char*>(id), nullptr};
    visufctgetdefaulttext(&narrow);
    if (wide.VisuFctGetTextW == nullptr || narrow.VisuFctGetText == nullptr) Fail("a lookup gave a null pointer");
    // The 8-bit form has one byte per UTF-16 unit.
    size_t units = 0;
    while (wide.VisuFctGetTextW[units] != 0) ++units;
    if (strlen(narrow.VisuFctGetText) > units) Fail("the 8-bit form is longer than the text");
}

// An IEC function: one pointer to its record.
void WalkId(void* pParams) {
    auto* p = static_cast<DynTextIterateParams*>(pParams);
    ++s_walked;
    Check(p->pszTextIndex);
    p->bContinue = 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool up = [] {
        velmora::fuzz::BringUpFiles("[SysFile]\n[VurOvaduzeVari]\nMaxTextListLine=128\nTextListPath=lists\n");
        velmora::fuzz::MustRun(VurOvaduzeVari__Entry, {CH_INIT, CH_INIT2});
        return true;
    }();
    (void)up;
    velmora::fuzz::Input input(data, size);
    const uint8_t flags = input.Byte();
    const std::string name = std::string(kList) + ((flags & 1) != 0 ? ".txt" : ".csv");
    velmora::fuzz::WriteTempFile(name, input.Rest());

    dynamictextregisterfile_struct registered{const_cast<char*>(name.c_str()), 1};
    dynamictextregisterfile(&registered);
    if (registered.DynamicTextRegisterFile != 0) Fail("cannot register the file");
    dynamictextchangelanguage_struct language{};
    strcpy(language.sLanguage, (flags & 2) != 0 ? "DE" : "en");
    dynamictextchangelanguage(&language);

    for (const char* id : {"ID", "K1", "k1", "Umlaut", "x"}) Check(id);
    s_walked = 0;
    RTS_VOID_FCTPTR cell = reinterpret_cast<RTS_VOID_FCTPTR>(&WalkId);
    dynamictextiterateindices_struct walk{const_cast<char*>(kList), &cell, 0, 0xFFFFFFFF};
    dynamictextiterateindices(&walk);
    if (walk.DynamicTextIterateIndices != ERR_OK && walk.DynamicTextIterateIndices != ERR_NO_OBJECT) Fail("the walk failed");
    if (static_cast<size_t>(s_walked) > size) Fail("more ids than lines");

    dynamictextunregisterfile_struct unregistered{const_cast<char*>(name.c_str()), 1};
    dynamictextunregisterfile(&unregistered);
    if (unregistered.DynamicTextUnregisterFile != 0) Fail("cannot unregister the file");
    return 0;
}
