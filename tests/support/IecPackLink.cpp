// The packer's linker: sections to areas, symbols to places, relocations to linked bytes and
// fixups, and the entry points, slots and breakpoint sites the download and the tests need.
#include "IecPack.h"

#include "IecApp.h"
#include "IecPackElf.h"
#include "IecPackMachine.h"

#include <elf.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>

namespace velmora::test {

using iecpack::ElfObject;
using iecpack::ElfRelocation;
using iecpack::ElfSection;
using iecpack::ElfSymbol;
using iecpack::RelocForm;

namespace {

// Marks a section that is not loaded; Loaded() tests for it, and it must never be used as an index
// into the area arrays.
constexpr RTS_UI16 kNoArea = 0xFFFF;
// Test applications are small; a larger area is a damaged object (a section size from nowhere).
constexpr uint64_t kMaxAreaSize = 16u << 20;
constexpr RTS_UI32 kFixupSize = 8;
constexpr RTS_UI32 kFixupTableHeader = 8;
// ApplyRelocations writes the table byte by byte at fixed offsets, so a change of these structs
// has to stop the build here.
static_assert(sizeof(IecAppFixup) == kFixupSize && sizeof(IecAppFixupTable) == kFixupTableHeader);
// CollectBreakpointSites refuses a recorded site whose code bytes differ from these.
constexpr RTS_UI8 kBreakpointSite[IEC_BP_SITE_SIZE] = {0x0F, 0x1F, 0x44, 0x00, 0x00};

// A place relative to the start of its area, without the link base, which is added only when a
// relocation value is computed.
struct Placement {
    RTS_UI16 area = kNoArea;
    uint64_t offset = 0;
};

// One relocation of a loaded section, checked and classified before anything is written.
struct Planned {
    // Points into the object's relocation list, which stays unchanged while the linker lives.
    const ElfRelocation* reloc = nullptr;
    RelocForm form = RelocForm::Absolute32;
    std::string typeName;
    Placement site;
    Placement target;            // area kNoArea with absolute: the symbol's value
    bool absolute = false;
    bool toFixupTable = false;   // the relocator's reference to the table
    // Set when the value depends on where areas finally lie, so that the relocator has to adjust
    // the field.
    bool fixup = false;
};

// Rounds up to a multiple: 13 with alignment 8 gives 20 / 8 * 8 = 16, and 16 stays 16. The
// alignment must not be 0.
uint64_t AlignUp(uint64_t value, uint64_t alignment) { return (value + alignment - 1) / alignment * alignment; }

std::string Hex(uint64_t value) {
    char text[24];
    snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

// Builds the 128 bits from four CRC-32 values over the same bytes, each started with a different
// seed byte 0 to 3. Equal bytes thus give an equal GUID in every run.
RTS_GUID GuidOf(const Bytes& bytes) {
    RTS_UI32 words[4];
    for (RTS_UI32 i = 0; i < 4; ++i) {
        const RTS_UI8 seed = static_cast<RTS_UI8>(i);
        uLong crc = crc32(0L, &seed, 1);
        words[i] = static_cast<RTS_UI32>(crc32(crc, bytes.data(), static_cast<uInt>(bytes.size())));
    }
    RTS_GUID guid{};
    guid.Data1 = words[0];
    guid.Data2 = static_cast<RTS_UI16>(words[1]);
    guid.Data3 = static_cast<RTS_UI16>(words[1] >> 16);
    for (int i = 0; i < 4; ++i) {
        guid.Data4[i] = static_cast<RTS_UI8>(words[2] >> (8 * i));
        guid.Data4[4 + i] = static_cast<RTS_UI8>(words[3] >> (8 * i));
    }
    return guid;
}

class Linker {
public:
    // The object, machine and options are kept as references and must outlive the linker.
    Linker(const ElfObject& obj, const iecpack::Machine& machine, const IecPackOptions& options, IecPackedApp* app)
        : obj_(obj), machine_(machine), options_(options), app_(*app), placements_(obj.sections.size()) {}

    bool Run(std::string* pError) {
        // The order is binding. Planning needs the section places, the table needs the final fixup
        // count, and its size must be known before the images are allocated. Contents are copied
        // before relocations overwrite fields in them, and the entries are looked up among the
        // collected symbols. The chain stops at the first step that fails.
        const bool ok = PlaceSections() && CheckSymbols() && PlanRelocations() && PlaceFixupTable() && CopyContents() &&
                        ApplyRelocations() && CollectBreakpointSites() && CollectExternals() && CollectSymbols() &&
                        CollectEntries() && WriteApplicationName();
        if (!ok) {
            *pError = error_;
            return false;
        }
        Finish();
        return true;
    }

private:
    bool Fail(const std::string& text) {
        error_ = text;
        return false;
    }

    const ElfSection& Section(uint32_t i) const { return obj_.sections[i]; }
    std::string Where(uint32_t section, uint64_t offset) const { return Section(section).name + "+" + Hex(offset); }
    // Section symbols usually carry no name of their own, so messages name their section instead.
    std::string NameOf(uint32_t symbol) const {
        const ElfSymbol& s = obj_.symbols[symbol];
        if (s.type == STT_SECTION && s.shndx < obj_.sections.size()) return "section " + Section(s.shndx).name;
        return "'" + s.name + "'";
    }
    // Also false for a section number beyond the table, which covers the reserved symbol indices.
    bool Loaded(uint32_t section) const { return section < placements_.size() && placements_[section].area != kNoArea; }

    // --- sections -------------------------------------------------------------------------------

    bool PlaceSections() {
        // The code area starts behind the reserve, so no section is placed at its very beginning.
        // The sections then follow each other in file order.
        sizes_[kIecCodeArea] = IEC_CODE_RESERVE;
        for (uint32_t i = 1; i < obj_.sections.size(); ++i) {
            const ElfSection& s = Section(i);
            if ((s.flags & SHF_ALLOC) == 0) {
                // The list of breakpoint sites is not loaded; its index is kept because its
                // relocations are read later.
                if (s.name == IEC_SECTION_BP_SITES) bpSites_ = i;
                continue;  // symbols, strings, relocations, debug information, comments
            }
            if (s.type == SHT_NOTE || s.name == ".eh_frame") continue;  // not needed to run
            if ((s.flags & SHF_TLS) != 0) return Fail("section " + s.name + ": thread-local storage is not supported");
            if (s.type == SHT_INIT_ARRAY || s.type == SHT_FINI_ARRAY || s.type == SHT_PREINIT_ARRAY ||
                s.name.starts_with(".ctors") || s.name.starts_with(".dtors")) {
                return Fail("section " + s.name + ": constructors and destructors are never run; initialise in GlobalInit");
            }
            if (s.type != SHT_PROGBITS && s.type != SHT_NOBITS) {
                return Fail("section " + s.name + " of type " + std::to_string(s.type) + " cannot be loaded");
            }
            RTS_UI16 area = kIecCodeArea;
            // Only sections that are writable and not executable leave the code area; read-only
            // data stays with the code.
            if ((s.flags & SHF_EXECINSTR) == 0 && (s.flags & SHF_WRITE) != 0) {
                area = s.name.starts_with(IEC_SECTION_RETAIN) ? kIecRetainArea : kIecDataArea;
            }
            // The download never writes retain areas, so an initial value here would be lost
            // without notice.
            if (area == kIecRetainArea && !AllZero(i)) {
                return Fail("section " + s.name + ": retain variables start at zero (retain areas are not downloaded); "
                            "give them their initial values in GlobalInit");
            }
            // With the 16-byte reserve, a first section of 100 bytes aligned to 16 occupies 16 to
            // 116; a next one aligned to 32 starts at 128.
            const uint64_t at = AlignUp(sizes_[area], s.align);
            placements_[i] = {area, at};
            sizes_[area] = at + s.size;
            // The section's own size is tested too, because a huge one could wrap the sum around
            // to a small area size.
            if (s.size > kMaxAreaSize || sizes_[area] > kMaxAreaSize) {
                return Fail("section " + s.name + ": area " + std::to_string(area) + " grows beyond 16 MiB");
            }
        }
        return true;
    }

    // Every named place lies inside its section: slots, cells and the name field are written.
    bool CheckSymbols() {
        for (const ElfSymbol& sym : obj_.symbols) {
            if (sym.shndx == SHN_UNDEF || sym.shndx >= SHN_LORESERVE || !Loaded(sym.shndx)) continue;
            const uint64_t size = Section(sym.shndx).size;
            // A value equal to the section size is accepted when the symbol's size is 0, as for a
            // label at the end. The second test subtracts so that value + size cannot wrap.
            if (sym.value > size || sym.size > size - sym.value) {
                return Fail("symbol " + (sym.name.empty() ? std::string("without name") : "'" + sym.name + "'") +
                            " lies outside section " + Section(sym.shndx).name);
            }
        }
        return true;
    }

    bool AllZero(uint32_t section) const {
        const ElfSection& s = Section(section);
        // Must come first: such a section has no bytes in the file, and its offset may point at
        // something else.
        if (s.type == SHT_NOBITS) return true;
        const RTS_UI8* p = obj_.Content(section);
        return std::all_of(p, p + s.size, [](RTS_UI8 b) { return b == 0; });
    }

    // --- relocations ----------------------------------------------------------------------------

    bool ResolveTarget(const ElfRelocation& r, Planned* p) {
        // Finds the place of the symbol alone; the addend is applied in ApplyRelocations. Two
        // undefined names are supplied by the linker itself, any other undefined name is an error.
        const ElfSymbol& sym = obj_.symbols[r.symbol];
        if (sym.shndx == SHN_UNDEF) {
            if (sym.name == IEC_SYM_FIXUPS) {
                // The table has no place yet at this point, so PlaceFixupTable fills in the offset
                // later.
                p->toFixupTable = true;
                p->target.area = kIecCodeArea;
                return true;
            }
            if (sym.name == IEC_SYM_DATA_AREA) {
                p->target.area = kIecDataArea;
                p->target.offset = 0;
                return true;
            }
            return Fail("unresolved symbol '" + sym.name + "' referenced at " + Where(r.section, r.offset) +
                        ": an application reaches the runtime only through IEC_EXTERN slots");
        }
        if (sym.shndx == SHN_COMMON) return Fail("common symbol '" + sym.name + "': compile with -fno-common");
        // An absolute symbol belongs to no area: target.area stays kNoArea and the offset holds
        // the plain value.
        if (sym.shndx == SHN_ABS) {
            p->absolute = true;
            p->target.offset = sym.value;
            return true;
        }
        if (sym.shndx >= SHN_LORESERVE || !Loaded(sym.shndx)) {
            return Fail("reference at " + Where(r.section, r.offset) + " to " + NameOf(r.symbol) +
                        ", which is not loaded");
        }
        p->target = placements_[sym.shndx];
        p->target.offset += sym.value;
        return true;
    }

    // Checks one relocation completely and decides whether it needs a fixup, without touching any
    // image.
    bool Plan(const ElfRelocation& r, Planned* p) {
        p->reloc = &r;
        iecpack::RelocRule rule{};
        if (!machine_.Rule(r.type, &rule, &p->typeName)) {
            return Fail(p->typeName + " at " + Where(r.section, r.offset) + " against " + NameOf(r.symbol) +
                        " cannot be expressed in a download: only 32-bit absolute and PC-relative references "
                        "and 64-bit pointers are (compile with -fno-pic -mcmodel=small)");
        }
        p->form = rule.form;
        const uint64_t width = p->form == RelocForm::Absolute64 ? 8 : 4;
        const ElfSection& s = Section(r.section);
        // The whole field must fit: 4 bytes at offset 98 of a 100-byte section leave only 2 and
        // are refused. Put relies on this check.
        if (s.type == SHT_NOBITS || r.offset > s.size || s.size - r.offset < width) {
            return Fail(p->typeName + " at " + Where(r.section, r.offset) + " lies outside the section's bytes");
        }
        p->site = placements_[r.section];
        p->site.offset += r.offset;
        if (p->site.area == kIecRetainArea) {
            return Fail("reference at " + Where(r.section, r.offset) + ": retain variables hold no addresses "
                        "(retain areas are not downloaded)");
        }
        if (!ResolveTarget(r, p)) return false;
        if (p->absolute) {
            // The distance to a constant changes whenever the code moves, and a fixup needs a
            // target area, which an absolute symbol does not have.
            if (p->form == RelocForm::PcRelative32) {
                return Fail(p->typeName + " at " + Where(r.section, r.offset) + " refers to the absolute symbol " +
                            NameOf(r.symbol));
            }
            return true;  // a constant: nothing moves it
        }
        // A PC-relative reference within one area keeps its distance wherever the area is put, so
        // it is final after linking. One from code to data changes when the two areas move apart,
        // and an address changes with its target area.
        p->fixup = p->form != RelocForm::PcRelative32 || p->target.area != p->site.area;
        return true;
    }

    bool PlanRelocations() {
        for (const ElfRelocation& r : obj_.relocations) {
            if (r.section == bpSites_ || !Loaded(r.section)) continue;  // metadata, dropped sections
            if (machine_.Ignored(r.type)) continue;
            Planned p;
            if (!Plan(r, &p)) return false;
            // The count fixes the size of the table, so all relocations are planned before
            // PlaceFixupTable runs.
            if (p.fixup) ++fixupCount_;
            planned_.push_back(std::move(p));
        }
        return true;
    }

    bool PlaceFixupTable() {
        // If the code ends at 0x1F5 and there are 3 fixups, the table starts at 0x1F8 and takes 8
        // + 3 * 8 = 32 bytes, which ends the area at 0x218.
        fixupTable_ = AlignUp(sizes_[kIecCodeArea], 8);
        sizes_[kIecCodeArea] = fixupTable_ + kFixupTableHeader + uint64_t{fixupCount_} * kFixupSize;
        for (Planned& p : planned_) {
            // Completes the references that ResolveTarget had to leave without an offset.
            if (p.toFixupTable) p.target.offset = fixupTable_;
        }
        // The zero fill also serves the SHT_NOBITS sections, the gaps between sections and the
        // reserved bytes of the fixup table, none of which are written later. Sizes are rounded up
        // to a multiple of 8.
        for (RTS_UI16 a = 0; a < 3; ++a) images_[a].assign(AlignUp(sizes_[a], 8), 0);
        return true;
    }

    bool CopyContents() {
        for (uint32_t i = 1; i < obj_.sections.size(); ++i) {
            if (!Loaded(i) || Section(i).type == SHT_NOBITS) continue;
            const Placement& at = placements_[i];
            std::copy_n(obj_.Content(i), Section(i).size, images_[at.area].begin() + static_cast<std::ptrdiff_t>(at.offset));
        }
        return true;
    }

    // Stores little-endian and checks no bounds; the places come from Plan or from the table that
    // PlaceFixupTable made room for.
    void Put(const Placement& at, uint64_t value, unsigned width) {
        for (unsigned i = 0; i < width; ++i) images_[at.area][at.offset + i] = static_cast<RTS_UI8>(value >> (8 * i));
    }

    bool ApplyRelocations() {
        for (const Planned& p : planned_) {
            const ElfRelocation& r = *p.reloc;
            // S is the target's address and P the field's, as in the ELF relocation formulas, both
            // for the requested link bases. An absolute symbol must not reach linkBases, since its
            // area is kNoArea.
            const int64_t S = p.absolute ? static_cast<int64_t>(p.target.offset)
                                         : static_cast<int64_t>(options_.linkBases[p.target.area] + p.target.offset);
            const int64_t P = static_cast<int64_t>(options_.linkBases[p.site.area] + p.site.offset);
            // Addends and absolute values come from the file: add without overflowing.
            int64_t value = 0;
            // Computes S + A, less P for PC-relative fields. With link bases of 0, a field at code
            // 0x24 that refers to code 0x100 with addend -4 gets 0x100 - 4 - 0x24 = 0xD8.
            bool overflow = __builtin_add_overflow(S, r.addend, &value);
            if (p.form == RelocForm::PcRelative32) overflow |= __builtin_sub_overflow(value, P, &value);
            // The signed form stops at INT32_MAX because a larger value would turn negative when
            // the field is sign-extended. 64-bit pointers are held to 32 bits as well, since area
            // addresses have no more.
            const bool fits = !overflow && (p.form == RelocForm::PcRelative32     ? value >= INT32_MIN && value <= INT32_MAX
                                            : p.form == RelocForm::Absolute32Signed ? value >= 0 && value <= INT32_MAX
                                                                                    : value >= 0 && value <= UINT32_MAX);
            if (!fits) {
                return Fail(p.typeName + " at " + Where(r.section, r.offset) + " against " + NameOf(r.symbol) +
                            ": the value " + Hex(static_cast<uint64_t>(value)) + " does not fit its field");
            }
            Put(p.site, static_cast<uint64_t>(value), p.form == RelocForm::Absolute64 ? 8 : 4);
            if (!p.fixup) continue;
            // A 64-bit pointer is given the 32-bit kind: its value fits the low word, and the
            // upper word has been written as zero.
            const RTS_UI8 kind = p.form == RelocForm::PcRelative32       ? IEC_FIXUP_REL32
                                 : p.form == RelocForm::Absolute32Signed ? IEC_FIXUP_ABS32S
                                                                         : IEC_FIXUP_ABS32;
            // The fixup records no value or addend. The linked value stays in the field, and the
            // relocator starts from it.
            app_.fixups.push_back({p.site.area, static_cast<RTS_UI32>(p.site.offset), p.target.area, kind});
        }
        // Ordering by area and offset makes the table independent of the order of the relocation
        // sections in the object.
        std::sort(app_.fixups.begin(), app_.fixups.end(), [](const IecFixup& a, const IecFixup& b) {
            return a.area != b.area ? a.area < b.area : a.offset < b.offset;
        });
        // The table the relocator walks: count, reserved, then {offset, area, target, kind, 0}.
        Placement at{kIecCodeArea, fixupTable_};
        Put(at, app_.fixups.size(), 4);
        at.offset += kFixupTableHeader;
        for (const IecFixup& f : app_.fixups) {
            // A fixup at code offset 0x24 that refers to the data area becomes the bytes 24 00 00
            // 00, 00, 01, the kind and a last 0 that is left from the zero fill.
            Put(at, f.offset, 4);
            Put({at.area, at.offset + 4}, f.area, 1);
            Put({at.area, at.offset + 5}, f.targetArea, 1);
            Put({at.area, at.offset + 6}, f.kind, 1);
            at.offset += kFixupSize;
        }
        return true;
    }

    // --- what the download and the tests need ---------------------------------------------------

    bool CollectBreakpointSites() {
        // The sites are taken from the relocations of the section, not from its bytes: each one
        // names a symbol and addend that give a place in the code. This runs after CopyContents
        // because it compares the code bytes found there.
        if (bpSites_ == 0) return true;
        for (const ElfRelocation& r : obj_.relocations) {
            if (r.section != bpSites_) continue;
            const ElfSymbol& sym = obj_.symbols[r.symbol];
            if (sym.shndx == SHN_UNDEF || sym.shndx >= SHN_LORESERVE || !Loaded(sym.shndx) ||
                placements_[sym.shndx].area != kIecCodeArea) {
                return Fail("breakpoint site at " + Where(r.section, r.offset) + " does not lie in the code");
            }
            int64_t offset = 0;
            const bool overflow =
                __builtin_add_overflow(static_cast<int64_t>(placements_[sym.shndx].offset + sym.value), r.addend, &offset);
            const Bytes& code = images_[kIecCodeArea];
            // The range test has to precede the comparison, which would otherwise read outside the
            // image.
            if (overflow || offset < 0 || static_cast<uint64_t>(offset) + IEC_BP_SITE_SIZE > code.size() ||
                !std::equal(kBreakpointSite, kBreakpointSite + IEC_BP_SITE_SIZE, code.begin() + offset)) {
                return Fail("breakpoint site at code offset " + Hex(static_cast<uint64_t>(offset)) +
                            " is not the 5-byte patch instruction");
            }
            app_.breakpointSites.push_back(static_cast<RTS_UI32>(offset));
        }
        std::sort(app_.breakpointSites.begin(), app_.breakpointSites.end());
        return true;
    }

    // The download location of a symbol, without link base; nullopt for undefined, absolute and
    // common symbols and for those in sections that were not loaded.
    std::optional<download::Location> PlaceOf(const ElfSymbol& sym) const {
        if (sym.shndx == SHN_UNDEF || sym.shndx >= SHN_LORESERVE || !Loaded(sym.shndx)) return std::nullopt;
        const Placement& at = placements_[sym.shndx];
        return download::Location{at.area, static_cast<RTS_UI32>(at.offset + sym.value)};
    }

    bool CollectExternals() {
        // Each symbol in the slot section stands for one runtime function, whose name is the rest
        // of the symbol name behind the prefix. The signature id and version stay 0 and so accept
        // any.
        const std::string prefix = IEC_EXTERN_PREFIX;
        for (const ElfSymbol& sym : obj_.symbols) {
            if (sym.type == STT_SECTION || sym.shndx >= obj_.sections.size() || sym.shndx == SHN_UNDEF ||
                Section(sym.shndx).name != IEC_SECTION_EXTERN) {
                continue;
            }
            // A stray variable in this section is refused, as it would otherwise be taken for a
            // slot.
            if (!sym.name.starts_with(prefix) || sym.name.size() == prefix.size()) {
                return Fail("symbol '" + sym.name + "' in " IEC_SECTION_EXTERN " is no external slot (IEC_EXTERN)");
            }
            if (sym.size != sizeof(void*)) return Fail("external slot '" + sym.name + "' is not pointer-sized");
            IecExternalRef ref;
            ref.name = sym.name.substr(prefix.size());
            ref.slot = *PlaceOf(sym);
            app_.externals.push_back(std::move(ref));
        }
        // Numbering by slot offset gives reference ids 0, 1, 2 and so on that do not depend on the
        // order of the symbol table.
        std::sort(app_.externals.begin(), app_.externals.end(),
                  [](const IecExternalRef& a, const IecExternalRef& b) { return a.slot.offset < b.slot.offset; });
        for (size_t i = 0; i < app_.externals.size(); ++i) app_.externals[i].refId = static_cast<RTS_UI32>(i);
        return true;
    }

    bool CollectSymbols() {
        for (const ElfSymbol& sym : obj_.symbols) {
            // Skips section and file symbols, which name neither an object nor a function.
            if (sym.name.empty() || (sym.type != STT_OBJECT && sym.type != STT_FUNC && sym.type != STT_NOTYPE)) continue;
            const auto place = PlaceOf(sym);
            if (!place) continue;
            // A global name wins over a file-local one of the same name.
            if (sym.bind != STB_LOCAL || app_.symbols.count(sym.name) == 0) app_.symbols[sym.name] = *place;
        }
        // The application only refers to this symbol and does not define it, so the loop above
        // cannot have found it.
        app_.symbols[IEC_SYM_FIXUPS] = {kIecCodeArea, static_cast<RTS_UI32>(fixupTable_)};
        return true;
    }

    // Looks the name up among the collected symbols. A missing optional entry succeeds and leaves
    // *pOut empty, and the code initialisation then omits its tag.
    bool Entry(const char* name, RTS_UI16 area, bool required, std::optional<download::Location>* pOut) {
        const auto it = app_.symbols.find(name);
        if (it == app_.symbols.end()) {
            return required ? Fail(std::string("the object defines no ") + name + ": a download needs it") : true;
        }
        // A cell defined as const, for example, would land in the code area and be refused here.
        if (it->second.area != area) return Fail(std::string(name) + " lies in area " + std::to_string(it->second.area) +
                                                 ", not in area " + std::to_string(area));
        if (it->second.offset % 4 != 0) return Fail(std::string(name) + " is not on a 4-byte boundary");
        *pOut = it->second;
        return true;
    }

    bool CollectEntries() {
        // Only the relocator is required. It and the code initialisation are functions in the code
        // area, whereas the cells and the runtime version are variables in the data area.
        return Entry(IEC_SYM_RELOCATE, kIecCodeArea, true, &app_.relocate) &&
               Entry(IEC_SYM_CODEINIT, kIecCodeArea, false, &app_.codeInit) &&
               Entry(IEC_SYM_GLOBALINIT_CELL, kIecDataArea, false, &app_.globalInitCell) &&
               Entry(IEC_SYM_GLOBALEXIT_CELL, kIecDataArea, false, &app_.globalExitCell) &&
               Entry(IEC_SYM_DOWNLOADPOU_CELL, kIecDataArea, false, &app_.downloadPouCell) &&
               Entry(IEC_SYM_RUNTIME_VERSION, kIecDataArea, false, &app_.runtimeVersion);
    }

    // An object without the name field passes unchanged. CheckSymbols has already shown that the
    // field lies inside its section, so the writes stay within the image.
    bool WriteApplicationName() {
        if (options_.name.empty()) return Fail("the application needs a name");
        for (const ElfSymbol& sym : obj_.symbols) {
            if (sym.name != IEC_SYM_APPLICATION_NAME || sym.shndx == SHN_UNDEF) continue;
            const auto place = PlaceOf(sym);
            if (!place || place->area != kIecDataArea) return Fail(IEC_SYM_APPLICATION_NAME " does not lie in the data area");
            // The terminating NUL needs room too: "TestApp" has 7 characters and takes a field of
            // at least 8 bytes.
            if (options_.name.size() + 1 > sym.size) {
                return Fail("the name '" + options_.name + "' does not fit " IEC_SYM_APPLICATION_NAME " (" +
                            std::to_string(sym.size) + " bytes)");
            }
            Bytes& data = images_[kIecDataArea];
            // The whole field is cleared first, so that no longer text from the object remains
            // behind the new name.
            std::fill_n(data.begin() + place->offset, sym.size, 0);
            std::copy(options_.name.begin(), options_.name.end(), data.begin() + place->offset);
        }
        return true;
    }

    // Runs last and only after success, because it moves the images out of the linker.
    void Finish() {
        app_.name = options_.name;
        static constexpr RTS_UI16 kTypes[3] = {download::kAreaTypeCode, download::kAreaTypeData,
                                               download::kAreaTypeRetain};
        // What the data GUID stands for: the places and sizes of the data and retain variables.
        std::string layout;
        // A data variable of 4 bytes at offset 16 adds "counter@1:16:4;". Moving, renaming or
        // resizing a variable changes the GUID, while a new initial value does not.
        for (const ElfSymbol& sym : obj_.symbols) {
            const auto place = PlaceOf(sym);
            if (!place || place->area == kIecCodeArea || sym.type != STT_OBJECT) continue;
            layout += sym.name + "@" + std::to_string(place->area) + ":" + std::to_string(place->offset) + ":" +
                      std::to_string(sym.size) + ";";
        }
        const Bytes layoutBytes(layout.begin(), layout.end());
        for (RTS_UI16 a = 0; a < 3; ++a) {
            // The code area is always present and comes first, which the use of areas.front()
            // below depends on; the other areas are dropped when empty.
            if (a != kIecCodeArea && images_[a].empty()) continue;
            IecPackedArea area;
            area.index = a;
            area.type = kTypes[a];
            area.downloaded = a != kIecRetainArea;
            // The layout text also covers the ordinary data variables, so a change among those
            // gives the retain area a new id as well.
            if (a == kIecRetainArea) area.retainId = GuidOf(layoutBytes).Data1;
            area.image = std::move(images_[a]);
            app_.areas.push_back(std::move(area));
        }
        // The image is already linked and includes the fixup table, so other link bases can change
        // this GUID even for the same source.
        app_.codeGuid = options_.codeGuid.value_or(GuidOf(app_.areas.front().image));
        app_.dataGuid = options_.dataGuid.value_or(GuidOf(layoutBytes));
        // A single non-zero start is enough to send all ten, and none are sent when the
        // application is linked for 0 throughout.
        if (std::any_of(options_.linkBases.begin(), options_.linkBases.end(), [](RTS_UI32 b) { return b != 0; })) {
            app_.linkedAreas = options_.linkBases;
        }
    }

    const ElfObject& obj_;
    const iecpack::Machine& machine_;
    const IecPackOptions& options_;
    IecPackedApp& app_;
    std::string error_;
    // Indexed by section number; entries keep kNoArea until PlaceSections loads the section.
    std::vector<Placement> placements_;
    std::vector<Planned> planned_;
    // The running end of each area, final once PlaceFixupTable has added the table to the code
    // area.
    uint64_t sizes_[3] = {};
    Bytes images_[3];
    // Section number of the breakpoint site list; 0, the null section, means the object has none.
    uint32_t bpSites_ = 0;
    uint32_t fixupCount_ = 0;
    // Offset of the table in the code area, valid from PlaceFixupTable on.
    uint64_t fixupTable_ = 0;
};

}  // namespace

// The pointer leads into the areas vector and is valid only while that is not changed; null when
// there is no such area.
const IecPackedArea* IecPackedApp::Area(RTS_UI16 index) const {
    for (const IecPackedArea& a : areas) {
        if (a.index == index) return &a;
    }
    return nullptr;
}

std::optional<download::Location> IecPackedApp::Symbol(const std::string& name) const {
    const auto it = symbols.find(name);
    if (it == symbols.end()) return std::nullopt;
    return it->second;
}

bool IecPackObject(const Bytes& object, const IecPackOptions& options, IecPackedApp* pApp, std::string* pError) {
    *pApp = IecPackedApp{};
    ElfObject obj;
    if (!iecpack::ReadElfObject(object, &obj, pError)) return false;
    // The machine supplies the rules that classify each relocation type, so an object for a
    // machine without rules cannot be linked.
    const iecpack::Machine* machine = iecpack::FindMachine(obj.machine);
    if (machine == nullptr) {
        *pError = "objects for ELF machine " + std::to_string(obj.machine) + " are not supported";
        return false;
    }
    for (RTS_UI16 a = 0; a < 3; ++a) {
        // Sections are aligned relative to their area start, by 4096 at most. A base that is a
        // multiple of 4096 therefore keeps them aligned at the linked addresses too.
        if (options.linkBases[a] % 4096 != 0) {
            *pError = "the link base of area " + std::to_string(a) + " is not page-aligned";
            return false;
        }
    }
    Linker linker(obj, *machine, options, pApp);
    // A failing run may already have filled in fixups or symbols, so the result is reset rather
    // than left half built.
    if (!linker.Run(pError)) {
        *pApp = IecPackedApp{};
        return false;
    }
    return true;
}

bool IecPackObjectFile(const std::string& path, const IecPackOptions& options, IecPackedApp* pApp,
                       std::string* pError) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *pError = "cannot read " + path;
        return false;
    }
    // The file is read whole, since the parser follows offsets to any part of it.
    const Bytes object{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!IecPackObject(object, options, pApp, pError)) {
        *pError = path + ": " + *pError;
        return false;
    }
    return true;
}

std::string IecTestAppObject(const std::string& variant) {
    // The directory comes from the build as a macro. The variant "LargeFrame" gives
    // TestAppLargeFrame.o, the empty one TestApp.o.
    return std::string(VELMORA_TEST_APP_DIR) + "/TestApp" + variant + ".o";
}

namespace {
// The record stays as the application set it: "no visualisation".
void NoVisualisation(void*) {}
}  // namespace

IEC_FUNCTION IecVisuAbsentStandIn(const std::string& name) {
    // rfind with position 0 can match only at the start, so a name that merely contains "vish"
    // further on gets null. The comparison is case-sensitive.
    const bool visu = name.rfind("vish", 0) == 0 || name.rfind("bmppool", 0) == 0;
    return visu ? &NoVisualisation : nullptr;
}

}  // namespace velmora::test
