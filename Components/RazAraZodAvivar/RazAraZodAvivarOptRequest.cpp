// The optimized variable request of the read service: many names in one string, prefixes shared
// in braces, each variable with the client offset (hexadecimal) where the client wants its value:
//
//     {PLC_PRG{a#0;b#4}}{GVL{x#8}}   names PLC_PRG.a (0), PLC_PRG.b (4) and GVL.x (8)
//
// A fragment runs up to the next '{', ';', '}' or '#'. '#' makes it a variable (its name is the
// prefix and the fragment); any other end makes it a prefix. Both open a level whose prefix is the
// name and a dot; '}' and ';' close one level, and ';' lets the next fragment start right behind
// it. The character in front of a fragment at the start and after '}' (in practice '{') is
// skipped. A fragment lies at most 19 levels deep; a full name has at most 510 characters.
#include "RazAraZodAvivarService.h"

#include "CmpLogItf.h"

#include <algorithm>
#include <cstring>

namespace varacc::svc {

namespace {

bool Ends(char c) { return c == '{' || c == ';' || c == '}' || c == '#'; }

// The value of a hexadecimal digit (either case), -1 for any other character.
int HexDigit(char c) {
    static constexpr char kDigits[] = "0123456789abcdef";
    const char lower = static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
    const char* at = lower != '\0' ? strchr(kDigits, lower) : nullptr;
    return at != nullptr ? static_cast<int>(at - kDigits) : -1;
}

}  // namespace

void OptRequestGrammar::Start(const char* pszRequest, RTS_UI32 ulLength) {
    bActive_ = pszRequest != nullptr;
    pszRequest_ = pszRequest;
    ulLength_ = ulLength;
    ulPos_ = 0;
    ulLevel_ = 1;
    std::fill(std::begin(aPrefix_), std::end(aPrefix_), 0u);
    szPath_[0] = '\0';
}

// Its refusals come from what a client sent, as often as it sends it: each is written once and
// then counted (LogAddRepeating).
bool OptRequestGrammar::Next(const char** ppszName, RTS_UI32* pulClientOffset, RTS_RESULT* pError) {
    if (!bActive_) return false;
    bool opener = true;
    RTS_UI32 pos = ulPos_;
    while (pos < ulLength_) {
        const char c = pszRequest_[pos];
        if (c == '}' || c == ';') {
            if (ulLevel_ < 2) {
                LogAddRepeating(STD_LOGGER, nullptr, 0, CMPID_RazAraZodAvivar, LOG_ERROR, 1, 1,
                                "Invalid optimized variable request");
                bActive_ = false;
                return false;
            }
            --ulLevel_;
            if (c == ';') opener = false;
            ++pos;
            continue;
        }
        // A fragment: the character in front of it is consumed as its opener.
        if (opener) ++pos;
        opener = true;
        const RTS_UI32 start = pos;
        while (pos < ulLength_ && !Ends(pszRequest_[pos])) ++pos;
        if (pos >= ulLength_) break;  // not ended by one of the four: no name
        const RTS_UI32 fragment = pos - start;
        const RTS_UI32 prefix = aPrefix_[ulLevel_];
        // The fragment lands behind the prefix as far as the buffer reaches.
        if (prefix < kPathSize - 1) {
            const RTS_UI32 room = kPathSize - 1 - prefix;
            memcpy(szPath_ + prefix, pszRequest_ + start, std::min(fragment, room));
        }
        RTS_UI32 length = prefix + fragment;
        bool variable = false;
        RTS_RESULT error = ERR_OK;
        if (pszRequest_[pos] == '#') {
            variable = true;
            if (length + 1 > kPathSize - 1) error = ERR_NO_BUFFER;
            ++pos;
            RTS_UI32 offset = 0;
            for (int digit = 0; pos < ulLength_ && (digit = HexDigit(pszRequest_[pos])) >= 0; ++pos) {
                offset = offset * 16 + static_cast<RTS_UI32>(digit);
            }
            *pulClientOffset = offset;
            *pError = error;
            if (error == ERR_OK) {
                memcpy(szName_, szPath_, length);
                szName_[length] = '\0';
                *ppszName = szName_;
            } else {
                *ppszName = nullptr;
            }
            ulPos_ = pos;
        } else if (length > kPathSize - 2) {
            LogAddRepeating(STD_LOGGER, nullptr, 0, CMPID_RazAraZodAvivar, LOG_ERROR, ERR_NO_BUFFER, 2,
                            "Too few memory to parse optimized variable request");
            bActive_ = false;
            return false;
        }
        if (ulLevel_ > kMaxLevel) {
            LogAddRepeating(STD_LOGGER, nullptr, 0, CMPID_RazAraZodAvivar, LOG_ERROR, 1, 3,
                            "Optimized varlist request too nested");
            bActive_ = false;
            return false;
        }
        // The name and a dot form the prefix of the next level (a name that is too long gets none).
        if (error == ERR_OK) szPath_[length++] = '.';
        aPrefix_[++ulLevel_] = length;
        if (variable) return true;
    }
    bActive_ = false;
    return false;
}

// ---------------------------------------------------------------------------------------------
// The parser of the read service

OptRequestParser::OptRequestParser() {
    entry_.hInterface = RTS_INVALID_HANDLE;
    entry_.hNode = RTS_INVALID_HANDLE;
}

OptRequestParser::~OptRequestParser() { ReleaseEntry(); }

void OptRequestParser::ReleaseEntry() {
    if (entry_.VarInfo.Size != 0) IecVarAccExitVarInfo(&entry_.VarInfo);
}

void OptRequestParser::Clear() {
    grammar_.Clear();
    ReleaseEntry();
}

IecVarAccVarEntry* OptRequestParser::Next(RTS_HANDLE hUser) {
    const char* name = nullptr;
    RTS_UI32 clientOffset = 0;
    RTS_RESULT error = ERR_OK;
    if (!grammar_.Next(&name, &clientOffset, &error)) return nullptr;
    ReleaseEntry();
    entry_ = IecVarAccVarEntry{};
    entry_.hInterface = RTS_INVALID_HANDLE;
    entry_.hNode = RTS_INVALID_HANDLE;
    entry_.ClientOffset = clientOffset;
    entry_.EntryResult = static_cast<RTS_UI32>(error);
    if (error != ERR_OK) return &entry_;
    IecVarAccInitVarInfo2(&entry_.VarInfo, static_cast<RTS_UI16>(IECVARACC_VARINFO_SIZE_FULL), hUser);
    RTS_RESULT result = ERR_FAILED;
    entry_.hNode = IecVarAccGetNode3(name, &entry_.hInterface, &entry_.VarInfo, &result);
    if (entry_.hNode == RTS_INVALID_HANDLE) {
        entry_.hInterface = RTS_INVALID_HANDLE;
        entry_.EntryResult = static_cast<RTS_UI32>(result != ERR_OK ? result : ERR_NO_OBJECT);
    } else {
        entry_.Size = IecVarAccGetSize3(entry_.hInterface, entry_.hNode, &entry_.VarInfo, nullptr);
    }
    return &entry_;
}

OptRequestParser& Parser() {
    static OptRequestParser parser;
    return parser;
}

}  // namespace varacc::svc
