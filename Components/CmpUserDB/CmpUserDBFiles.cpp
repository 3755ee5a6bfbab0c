// The field reader and attribute finder of the database files, and what else the user and
// rights database files share.
#include "CmpUserDBFiles.h"

#include "CmpLogItf.h"
#include "CmpUserDBItf.h"
#include "SysFileItf.h"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace userdbfile {

namespace {

std::atomic<testing::PFWriteStep> s_stepHook{nullptr};

void Step(const char* pszStep) {
    if (testing::PFWriteStep hook = s_stepHook.load()) hook(pszStep);
}

RTS_RESULT Failed(const char* pszFile, RTS_RESULT result, RTS_UI32 cmpId, const char* pszTemp) {
    if (pszTemp != nullptr) SysFileDelete(pszTemp);
    LogAdd(STD_LOGGER, cmpId, LOG_ERROR, result, 0,
           "Writing <file>%s</file> failed: the file keeps its previous content", pszFile);
    return result;
}

// The temporary file took the file's name, but the disk did not confirm the directory. The file
// holds the new content, and what is in memory is what it holds: the write counts as done, and
// only its durability across a power cut is in doubt.
RTS_RESULT Unconfirmed(const char* pszFile, RTS_RESULT result, RTS_UI32 cmpId) {
    LogAdd(STD_LOGGER, cmpId, LOG_WARNING, result, 0, "<file>%s</file> holds the new content, but the disk did not confirm it",
           pszFile);
    return ERR_OK;
}

bool Exists(const std::string& name) {
    const RTS_HANDLE hFile = SysFileOpen(name.c_str(), AM_READ, nullptr);
    if (hFile == RTS_INVALID_HANDLE) return false;
    SysFileClose(hFile);
    return true;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string TempName(const char* pszFile) { return std::string(pszFile) + ".tmp"; }

RTS_RESULT ReplaceFile(const char* pszFile, const std::vector<std::string>& lines, RTS_UI32 cmpId) {
    const std::string temp = TempName(pszFile);
    Step("open");
    RTS_RESULT result = ERR_OK;
    RTS_HANDLE hFile = SysFileOpen(temp.c_str(), AM_WRITE, &result);
    // Never ERR_NO_OBJECT, which a caller of the rights store reads as "nothing to write".
    if (hFile == RTS_INVALID_HANDLE) {
        return Failed(pszFile, result == ERR_DISK_FULL ? ERR_DISK_FULL : ERR_FAILED, cmpId, nullptr);
    }
    // The runtime's user alone may read digests: closed to others before the first byte, and the
    // file put in place takes these rights, also where an older file was open to others.
    if (SysFileRestrictToOwner(hFile) != ERR_OK) {
        SysFileClose(hFile);
        return Failed(pszFile, ERR_ACCESS_DENIED, cmpId, temp.c_str());
    }
    for (const std::string& line : lines) {
        Step("write");
        RTS_RESULT written = ERR_OK;
        const RTS_SIZE count = SysFileWrite(hFile, line.data(), line.size(), &written);
        if (written != ERR_OK || count != line.size()) {
            result = written != ERR_OK ? written : ERR_FAILED;
            break;
        }
    }
    if (result == ERR_OK) {
        Step("flush");
        result = SysFileFlush(hFile);
    }
    Step("close");
    const RTS_RESULT closed = SysFileClose(hFile);
    if (result == ERR_OK) result = closed;
    if (result != ERR_OK) return Failed(pszFile, result, cmpId, temp.c_str());
    Step("replace");
    result = SysFileReplace(temp.c_str(), pszFile);
    if (result != ERR_OK && !Exists(temp)) return Unconfirmed(pszFile, result, cmpId);
    if (result != ERR_OK) return Failed(pszFile, result, cmpId, temp.c_str());
    return ERR_OK;
}

namespace {

void TakeOverOldFile(const char* pszFile, const char* pszOldFile, RTS_UI32 cmpId) {
    if (SysFileGetSize(pszFile, nullptr) != 0 || SysFileGetSize(pszOldFile, nullptr) == 0) return;
    // An empty file of the new name gives way: the older file replaces it in one step.
    const RTS_RESULT result = SysFileReplace(pszOldFile, pszFile);
    if (result != ERR_OK) {
        LogAdd(STD_LOGGER, cmpId, LOG_ERROR, result, 0, "<file>%s</file> could not take over <file>%s</file>",
               pszFile, pszOldFile);
    }
}

// After the field reader stopped: the end of the file was reached, or nothing but blanks
// (spaces, tabs, line ends) is left to read.
bool ReadToTheEnd(RTS_HANDLE hFile) {
    if (SysFileEOF(hFile) == ERR_OK) return true;
    char buffer[256];
    for (;;) {
        RTS_RESULT result = ERR_OK;
        const RTS_SIZE count = SysFileRead(hFile, buffer, sizeof(buffer), &result);
        if (result != ERR_OK || count == 0) return true;
        for (RTS_SIZE i = 0; i < count; ++i) {
            if (buffer[i] == '\0' || std::strchr(" \t\r\n", buffer[i]) == nullptr) return false;
        }
    }
}

// The elements a field holds ('<' outside double quotes): a field is one element, and a second
// one (the next line's record, glued to the field by a comment) is never read.
RTS_UI32 ElementStarts(const char* pszField) {
    RTS_UI32 starts = 0;
    bool quoted = false;
    for (const char* p = pszField; *p != '\0'; ++p) {
        if (*p == '"') quoted = !quoted;
        if (*p == '<' && !quoted) ++starts;
    }
    return starts;
}

}  // namespace

RTS_RESULT LoadFields(const char* pszFile, const char* pszOldFile, RTS_UI32 cmpId, const FieldHandler& onField,
                      bool* pWhole) {
    *pWhole = false;
    TakeOverOldFile(pszFile, pszOldFile, cmpId);
    RTS_RESULT result = ERR_OK;
    const RTS_HANDLE hFile = SysFileOpen(pszFile, AM_READ, &result);
    if (hFile == RTS_INVALID_HANDLE) return ERR_NO_OBJECT;
    char field[USERDB_FIELD_SIZE];
    RTS_BOOL endOfLine = 0;
    RTS_UI32 fields = 0, entries = 0;
    bool glued = false;
    while ((result = UserDBReadField(hFile, field, sizeof(field), &endOfLine)) == ERR_OK) {
        ++fields;
        if (ElementStarts(field) > 1) glued = true;
        if (onField(field, endOfLine != 0)) ++entries;
    }
    // The field may have held a password.
    std::memset(field, 0, sizeof(field));
    *pWhole = result == ERR_NO_MORE_ENTRIES && ReadToTheEnd(hFile) && (fields == 0 || entries != 0) && !glued;
    return SysFileClose(hFile);
}

void DeleteFiles(const char* pszFile, const char* pszOldFile) {
    SysFileDelete(pszFile);
    SysFileDelete(TempName(pszFile).c_str());
    SysFileDelete(DamagedName(pszFile).c_str());
    SysFileDelete(pszOldFile);
}

namespace {

// The whole content of a file: ERR_OK, ERR_NO_OBJECT when it cannot be opened, or the read's error.
RTS_RESULT ReadWhole(const std::string& name, std::string* pText) {
    pText->clear();
    RTS_RESULT result = ERR_OK;
    const RTS_HANDLE hFile = SysFileOpen(name.c_str(), AM_READ, &result);
    if (hFile == RTS_INVALID_HANDLE) return ERR_NO_OBJECT;
    char buffer[4096];
    for (;;) {
        const RTS_SIZE count = SysFileRead(hFile, buffer, sizeof(buffer), &result);
        if (result != ERR_OK) break;
        pText->append(buffer, count);
        if (count < sizeof(buffer)) break;
    }
    SysFileClose(hFile);
    return result;
}

}  // namespace

std::string DamagedName(const char* pszFile) { return std::string(pszFile) + ".damaged"; }

RTS_RESULT KeepDamaged(const char* pszFile, RTS_UI32 cmpId) {
    const std::string damaged = DamagedName(pszFile);
    std::string content;
    RTS_RESULT result = ReadWhole(pszFile, &content);
    // Nothing is left to write over.
    if (result == ERR_NO_OBJECT) return ERR_OK;
    if (result != ERR_OK) {
        LogAdd(STD_LOGGER, cmpId, LOG_ERROR, result, 0, "<file>%s</file> is damaged and could not be read to be kept",
               pszFile);
        return result;
    }
    std::string kept;
    result = ReadWhole(damaged, &kept);
    if (result == ERR_OK) {
        if (kept == content) return ERR_OK;
        LogAdd(STD_LOGGER, cmpId, LOG_ERROR, ERR_DUPLICATE, 0,
               "<file>%s</file> is damaged, and <file>%s</file> keeps an earlier damaged content: the file is not "
               "written over until one of them is put right or moved away",
               pszFile, damaged.c_str());
        return ERR_DUPLICATE;
    }
    // Not ERR_NO_OBJECT: a copy that is there but cannot be read is not written over either.
    if (result != ERR_NO_OBJECT) return result;
    result = ReplaceFile(damaged.c_str(), {content}, cmpId);
    if (result == ERR_OK) {
        LogAdd(STD_LOGGER, cmpId, LOG_WARNING, ERR_OK, 0, "<file>%s</file> is damaged: its content is kept as <file>%s</file>",
               pszFile, damaged.c_str());
    }
    return result;
}

RTS_RESULT ReplaceFileKeepingDamage(const char* pszFile, const std::vector<std::string>& lines, bool bDamaged,
                                    RTS_UI32 cmpId) {
    if (!bDamaged) return ReplaceFile(pszFile, lines, cmpId);
    const RTS_RESULT kept = KeepDamaged(pszFile, cmpId);
    if (kept != ERR_OK) {
        LogAdd(STD_LOGGER, cmpId, LOG_ERROR, kept, 0,
               "<file>%s</file> is not written: it was read damaged, and its content could not be kept", pszFile);
        return ERR_FAILED;
    }
    const RTS_RESULT result = ReplaceFile(pszFile, lines, cmpId);
    if (result == ERR_OK) {
        LogAdd(STD_LOGGER, cmpId, LOG_WARNING, ERR_OK, 0,
               "<file>%s</file> written over its damaged content, which <file>%s</file> keeps", pszFile,
               DamagedName(pszFile).c_str());
    }
    return result;
}

bool IsWritableText(std::string_view text) {
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F || byte == 0xFF) return false;
        if (std::strchr(",#;\"<>=", c) != nullptr) return false;
    }
    return true;
}

bool IsHexDigest(std::string_view text) {
    if (text.size() != 32) return false;
    for (char c : text) {
        if (HexDigit(c) < 0) return false;
    }
    return true;
}

RTS_UI32 ParseHex(const char* pszValue) {
    if (pszValue == nullptr) return 0;
    if (pszValue[0] == '0' && (pszValue[1] == 'x' || pszValue[1] == 'X')) pszValue += 2;
    RTS_UI32 value = 0;
    for (int digit; (digit = HexDigit(*pszValue)) >= 0; ++pszValue) value = (value << 4) | static_cast<RTS_UI32>(digit);
    return value;
}

RTS_UI32 ParseDecimal(const char* pszValue) {
    if (pszValue == nullptr) return 0;
    RTS_UI32 value = 0;
    for (; *pszValue >= '0' && *pszValue <= '9'; ++pszValue) value = value * 10 + static_cast<RTS_UI32>(*pszValue - '0');
    return value;
}

std::string QuotedAttribute(const char* pszName, std::string_view value) {
    std::string text = " ";
    text.append(pszName).append("=\"").append(value).append("\"");
    return text;
}

std::string HexAttribute(const char* pszName, RTS_UI32 value) {
    char digits[16];
    snprintf(digits, sizeof(digits), "%08x", static_cast<unsigned>(value));
    std::string text = " ";
    text.append(pszName).append("=0x").append(digits);
    return text;
}

namespace testing {
void SetWriteStepHook(PFWriteStep pfHook) { s_stepHook.store(pfHook); }
}  // namespace testing

}  // namespace userdbfile

// --- the field reader and the attribute finder ------------------------------------------------

namespace {

// One byte of the file; false at its end.
bool NextByte(RTS_HANDLE hFile, unsigned char* pByte) {
    RTS_RESULT result = ERR_OK;
    return SysFileRead(hFile, pByte, 1, &result) == 1 && result == ERR_OK;
}

// Skips a comment up to and including its line end (LF, or CR and the byte after it); false
// when the file ends first.
bool SkipComment(RTS_HANDLE hFile) {
    unsigned char byte = 0;
    while (NextByte(hFile, &byte)) {
        if (byte == '\n') return true;
        if (byte == '\r') return NextByte(hFile, &byte);
    }
    return false;
}

}  // namespace

RTS_RESULT UserDBReadField(RTS_HANDLE hFile, char* pszBuffer, RTS_UI32 ulBufferSize, RTS_BOOL* pbEndOfLine) {
    if (pszBuffer == nullptr || ulBufferSize == 0) return ERR_PARAMETER;
    if (pbEndOfLine != nullptr) *pbEndOfLine = 0;
    std::memset(pszBuffer, 0, ulBufferSize);
    RTS_UI32 length = 0;
    unsigned char byte = 0;
    // Inside a quoted value '#', ';' and ',' are the value's own characters: a password written
    // in the clear may hold them (the built-in one does). A line end still ends the field.
    bool quoted = false;
    for (;;) {
        if (!NextByte(hFile, &byte)) return length > 0 ? ERR_OK : ERR_NO_MORE_ENTRIES;
        // A byte 0xFF or a NUL ends the data, also inside a field or a quoted value: the field
        // before it is handed out, and the next read stops at the byte. What follows it is then
        // read as damage, not as fields of their own.
        if (byte == 0xFF || byte == 0x00) {
            RTS_SIZE position = 0;
            if (length > 0 && SysFileGetPos(hFile, &position) == ERR_OK && position > 0) {
                SysFileSetPos(hFile, position - 1);
            }
            return length > 0 ? ERR_OK : ERR_NO_MORE_ENTRIES;
        }
        if (byte == '"') quoted = !quoted;
        if (quoted && byte != '\r' && byte != '\n') {
            if (length + 1 >= ulBufferSize) return ERR_BUFFERSIZE;
            pszBuffer[length++] = static_cast<char>(byte);
            continue;
        }
        if (byte == '#' || byte == ';') {
            // The text before the comment stays; the next line's text follows it. A comment that
            // runs to the end of the file ends the field there: the text before it is no less read
            // (dropped, the file's only user line left the database empty and the device open).
            if (!SkipComment(hFile)) return length > 0 ? ERR_OK : ERR_NO_MORE_ENTRIES;
            continue;
        }
        if (byte == '\r' || byte == '\n') {
            if (byte == '\r') NextByte(hFile, &byte);
            if (pbEndOfLine != nullptr) *pbEndOfLine = 1;
            return length > 0 ? ERR_OK : ERR_NO_MORE_ENTRIES;
        }
        if (byte == ',') return ERR_OK;
        if (length + 1 >= ulBufferSize) return ERR_BUFFERSIZE;
        pszBuffer[length++] = static_cast<char>(byte);
    }
}

char* UserDBGetAttribute(char* pszText, const char* pszAttribute, RTS_BOOL* pbQuoted, char** ppszCursor) {
    if (pszText == nullptr || pszAttribute == nullptr || pszAttribute[0] == '\0') return nullptr;
    char* name = std::strstr(pszText, pszAttribute);
    if (name == nullptr) return nullptr;
    char* equals = std::strchr(name + std::strlen(pszAttribute), '=');
    if (equals == nullptr) return nullptr;
    char* value = equals + 1;
    const bool quoted = *value == '"';
    if (quoted) ++value;
    char* end = std::strchr(value, quoted ? '"' : ' ');
    if (end == nullptr) end = std::strstr(value, "/>");
    if (end == nullptr) return nullptr;
    *end = '\0';
    char* cursor = end + 1;
    while (*cursor == '"' || *cursor == ' ') ++cursor;
    if (pbQuoted != nullptr) *pbQuoted = quoted ? 1 : 0;
    if (ppszCursor != nullptr) *ppszCursor = cursor;
    return value;
}
