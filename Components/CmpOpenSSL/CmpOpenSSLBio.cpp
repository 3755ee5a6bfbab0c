// The component's three OpenSSL I/O adapters: "RtsByteString" over caller-owned byte strings
// (TLS records of buffer connections, certificates and messages in memory), "SysFile" over the
// runtime's file layer (certificate, key and parameter files) and "SysSocket" over the
// runtime's sockets (TLS sockets). The methods live from the library start to its stop.
#include "CmpOpenSSLInternal.h"

#include "SysFileItf.h"
#include "SysSocketItf.h"

#include <openssl/err.h>

#include <algorithm>
#include <climits>
#include <cstring>

using namespace cmpopenssl;

namespace {

// Null until CreateBioMethods fills them and null again after FreeBioMethods. The BIO_new_*
// functions test the pointer they need, so outside that span they return null instead of a BIO.
BIO_METHOD* s_byteStringMethod = nullptr;
BIO_METHOD* s_fileMethod = nullptr;
BIO_METHOD* s_socketMethod = nullptr;
// OpenSSL hands out a limited number of BIO type indexes per process: take them once.
int s_byteStringType = -1;
// A value below 0 means that no index was taken yet. FreeBioMethods leaves the indexes alone, so a
// later CreateBioMethods uses the same ones again.
int s_fileType = -1;
int s_socketType = -1;

// File and socket BIOs keep the handle itself in the data pointer; there is no state block behind
// it to allocate or free.
RTS_HANDLE HandleOf(BIO* pBio) { return static_cast<RTS_HANDLE>(BIO_get_data(pBio)); }

// --- "RtsByteString" --------------------------------------------------------------------------

RtsByteStringBioState* StateOf(BIO* pBio) { return static_cast<RtsByteStringBioState*>(BIO_get_data(pBio)); }

// The state starts zeroed: with no input a read asks for a retry, and with no output a write
// returns 0, until BIO_set_rtsbytestrings attaches the strings. Returning 0 here makes BIO_new
// fail.
int ByteStringCreate(BIO* pBio) {
    BIO_set_init(pBio, 1);
    BIO_set_shutdown(pBio, BIO_CLOSE);
    auto* state = static_cast<RtsByteStringBioState*>(OPENSSL_zalloc(sizeof(RtsByteStringBioState)));
    if (state == nullptr) return 0;
    BIO_set_data(pBio, state);
    return 1;
}

// Frees the state block only. The attached byte strings and their buffers belong to the caller and
// are not touched.
int ByteStringDestroy(BIO* pBio) {
    if (pBio == nullptr) return 0;
    OPENSSL_free(StateOf(pBio));
    BIO_set_data(pBio, nullptr);
    if (BIO_get_shutdown(pBio)) {
        BIO_set_init(pBio, 0);
        BIO_clear_flags(pBio, ~0);
    }
    return 1;
}

// Copies from readPos onward and moves it on. With 10 bytes of input, a read of 4 returns 4 and
// sets the retry flag because 6 are left; a read of 20 then returns 6 without it. An absent or
// empty input is "nothing yet" (-1 with retry), not the end of the stream.
int ByteStringRead(BIO* pBio, char* pBuffer, int length) {
    RtsByteStringBioState* state = StateOf(pBio);
    if (state == nullptr || length < 0) return 0;
    BIO_clear_retry_flags(pBio);
    const RtsByteString* in = state->in;
    if (in == nullptr || in->data == nullptr || in->size == 0) {
        BIO_set_retry_read(pBio);
        return -1;
    }
    const RTS_UI8* end = in->data + in->size;
    // The end is worked out anew on each call, so input that grows in place becomes readable. A
    // position outside the current buffer counts as all read; noEof then decides between waiting
    // for more (-1 with retry) and the end of the stream (0).
    if (state->readPos < in->data || state->readPos >= end) {
        if (state->noEof != 0) {
            BIO_set_retry_read(pBio);
            return -1;
        }
        return 0;
    }
    const size_t unread = static_cast<size_t>(end - state->readPos);
    const size_t n = std::min(static_cast<size_t>(length), unread);
    if (n > 0) memcpy(pBuffer, state->readPos, n);
    state->readPos += n;
    // Bytes behind the copied ones: the caller reads again.
    if (n < unread) BIO_set_retry_read(pBio);
    return static_cast<int>(n);
}

// Appends behind out->size and never moves existing content. With maxSize 100 and size 90, a write
// of 30 stores 10, sets overflowed and returns 10; the next write finds no room and returns -1
// with the retry flag.
int ByteStringWrite(BIO* pBio, const char* pData, int length) {
    RtsByteStringBioState* state = StateOf(pBio);
    if (state == nullptr || length < 0) return 0;
    BIO_clear_retry_flags(pBio);
    RtsByteString* out = state->out;
    if (out == nullptr) return 0;
    if (out->data == nullptr) {
        // Only counting: a length query.
        if (static_cast<RTS_UI32>(length) > UINT32_MAX - out->size) return -1;
        out->size += static_cast<RTS_UI32>(length);
        // Claims full success so that OpenSSL goes on producing. When it is done, out->size has
        // grown by the whole length needed, whatever maxSize says.
        return length;
    }
    // The comparison comes first because the subtraction is unsigned: a size of 12 over a maxSize
    // of 10 must give 0, not a huge room.
    const RTS_UI32 room = out->maxSize > out->size ? out->maxSize - out->size : 0;
    const RTS_UI32 n = std::min(static_cast<RTS_UI32>(length), room);
    if (n > 0) {
        memcpy(out->data + out->size, pData, n);
        out->size += n;
        // Position, flag and block count change only when bytes were really stored; a length query
        // or a full output leaves them as they are.
        state->writePos = out->data + out->size;
        state->dataToSend = 1;
        ++state->writtenBlocks;
    }
    if (n < static_cast<RTS_UI32>(length)) {
        state->overflowed = 1;
        // A full output is no end of the stream: OpenSSL keeps what it could not write and
        // offers it again once the caller has sent the output.
        if (n == 0) {
            BIO_set_retry_write(pBio);
            return -1;
        }
    }
    return static_cast<int>(n);
}

// The length is capped before the cast, since a larger one could turn negative as an int and be
// refused. The text must not be null.
int ByteStringPuts(BIO* pBio, const char* pszText) {
    const size_t length = strlen(pszText);
    return ByteStringWrite(pBio, pszText, static_cast<int>(std::min<size_t>(length, INT_MAX)));
}

// Measures the next line first, then lets ByteStringRead copy it. The line end stays in the
// result: "ab\ncd" gives "ab\n" and returns 3. A line longer than size - 1 comes out in pieces
// over several calls.
int ByteStringGets(BIO* pBio, char* pBuffer, int size) {
    RtsByteStringBioState* state = StateOf(pBio);
    if (state == nullptr || pBuffer == nullptr || size <= 0) return 0;
    int count = 0;
    const RtsByteString* in = state->in;
    if (in != nullptr && in->data != nullptr && state->readPos >= in->data && state->readPos < in->data + in->size) {
        const RTS_UI8* p = state->readPos;
        const size_t unread = static_cast<size_t>(in->data + in->size - p);
        size_t line = unread;
        for (size_t i = 0; i < unread; ++i) {
            if (p[i] == '\r' || p[i] == '\n') {
                line = i + 1;
                if (line < unread && p[line] == '\n') ++line;
                break;
            }
        }
        count = static_cast<int>(std::min<size_t>(line, INT_MAX));
    }
    pBuffer[size - 1] = '\0';
    // Going through ByteStringRead keeps the position and the retry flags in one place. With no
    // unread input count is 0, and that call still tells "wait" (-1) from "end" (0).
    const int n = ByteStringRead(pBio, pBuffer, std::min(count, size - 1));
    if (n > 0) pBuffer[n] = '\0';
    return n;
}

// The controls both memory and socket BIOs answer; they differ only in what setting the close
// flag gives.
long CommonCtrl(BIO* pBio, int command, long number, long setCloseAnswer) {
    switch (command) {
        case BIO_CTRL_GET_CLOSE:
            return BIO_get_shutdown(pBio);
        case BIO_CTRL_SET_CLOSE:
            BIO_set_shutdown(pBio, static_cast<int>(number));
            return setCloseAnswer;
        // Nothing is buffered in these adapters, so a flush has no work, but it must report
        // success: the TLS handshake flushes its output and takes 0 or less as a failure.
        case BIO_CTRL_FLUSH:
        case BIO_CTRL_DUP:
            return 1;
        // Commands not listed are answered with 0. That includes the pending and end-of-stream
        // queries, so BIO_pending gives 0 even while a byte string still has unread bytes.
        default:
            return 0;
    }
}

long ByteStringCtrl(BIO* pBio, int command, long number, void* /*pArgument*/) {
    return CommonCtrl(pBio, command, number, 0);
}

// --- "SysFile" --------------------------------------------------------------------------------

void CloseFile(BIO* pBio) {
    // The init flag stands for "holds an open file". Clearing it together with the handle makes a
    // second call harmless, which matters because both FileDestroy and BIO_C_SET_FILENAME come
    // through here.
    RTS_HANDLE hFile = HandleOf(pBio);
    if (BIO_get_init(pBio) && hFile != RTS_INVALID_HANDLE && hFile != nullptr) SysFileClose(hFile);
    BIO_set_data(pBio, RTS_INVALID_HANDLE);
    BIO_clear_flags(pBio, ~0);
    BIO_set_init(pBio, 0);
}

// Not initialised until a file is attached, by BIO_new_sysfile or BIO_C_SET_FILENAME. Until then
// reading and writing return 0 without touching the file layer.
int FileCreate(BIO* pBio) {
    BIO_set_init(pBio, 0);
    BIO_set_data(pBio, RTS_INVALID_HANDLE);
    return 1;
}

int FileDestroy(BIO* pBio) {
    if (pBio == nullptr) return 0;
    // The file is closed whatever the close flag says.
    CloseFile(pBio);
    return 1;
}

// The end of the file and a failed read both return 0; only the log entry tells them apart. File
// BIOs never set a retry flag.
int FileRead(BIO* pBio, char* pBuffer, int length) {
    if (pBio == nullptr || pBuffer == nullptr || length <= 0 || !BIO_get_init(pBio)) return 0;
    RTS_RESULT result = ERR_FAILED;
    const RTS_SIZE n = SysFileRead(HandleOf(pBio), pBuffer, static_cast<RTS_SIZE>(length), &result);
    if (result != ERR_OK) {
        Log(LOG_ERROR, result, "BIO sysfile_read: Failed to read from file.");
        return 0;
    }
    return static_cast<int>(n);
}

int FileWrite(BIO* pBio, const char* pData, int length) {
    if (pBio == nullptr || pData == nullptr || length <= 0 || !BIO_get_init(pBio)) return 0;
    RTS_RESULT result = ERR_FAILED;
    const RTS_SIZE n = SysFileWrite(HandleOf(pBio), pData, static_cast<RTS_SIZE>(length), &result);
    if (result != ERR_OK) {
        Log(LOG_ERROR, result, "BIO sysfile_write: Failed to write to file.");
        return 0;
    }
    return static_cast<int>(n);
}

int FilePuts(BIO* pBio, const char* pszText) {
    return FileWrite(pBio, pszText, static_cast<int>(std::min<size_t>(strlen(pszText), INT_MAX)));
}

// Reads a whole block, looks for the line end in it and then moves the file position back to just
// behind the line. From position 100 with size 81 it reads up to 80 bytes; a line feed at index 9
// gives a line of 10 bytes, and the position becomes 110. The file must therefore allow
// positioning.
int FileGets(BIO* pBio, char* pBuffer, int size) {
    if (pBio == nullptr || pBuffer == nullptr || size <= 0 || !BIO_get_init(pBio)) return 0;
    pBuffer[size - 1] = '\0';
    RTS_HANDLE hFile = HandleOf(pBio);
    RTS_SIZE start = 0;
    // Taken before the read, because the position to return to is counted from here.
    if (SysFileGetPos(hFile, &start) != ERR_OK) return 0;
    RTS_RESULT result = ERR_FAILED;
    const RTS_SIZE n = SysFileRead(hFile, pBuffer, static_cast<RTS_SIZE>(size - 1), &result);
    if (result != ERR_OK) return 0;
    RTS_SIZE line = n;
    for (RTS_SIZE i = 0; i < n; ++i) {
        if (pBuffer[i] == '\r' || pBuffer[i] == '\n') {
            line = i + 1;
            if (line < n && pBuffer[line] == '\n') ++line;
            break;
        }
    }
    // The line is at most n, and n at most size - 1, so the terminator stays inside the buffer.
    pBuffer[line] = '\0';
    // Without this the next read would start behind the whole block and lose the bytes after the
    // line.
    SysFileSetPos(hFile, start + line);
    return static_cast<int>(line);
}

// BIO_FP_* flags to the file layer's access modes.
bool AccessMode(long flags, RTS_UI32* pMode) {
    // The mask drops the other bits, such as BIO_CLOSE, which arrive in the same number. Append is
    // tested first and wins over write: append with read gives AM_APPEND_PLUS, while read with
    // write gives AM_READ_PLUS.
    const long mode = flags & (BIO_FP_APPEND | BIO_FP_READ | BIO_FP_WRITE);
    if ((mode & BIO_FP_APPEND) != 0) {
        *pMode = (mode & BIO_FP_READ) != 0 ? AM_APPEND_PLUS : AM_APPEND;
    } else if ((mode & BIO_FP_READ) != 0 && (mode & BIO_FP_WRITE) != 0) {
        *pMode = AM_READ_PLUS;
    } else if ((mode & BIO_FP_WRITE) != 0) {
        *pMode = AM_WRITE;
    } else if ((mode & BIO_FP_READ) != 0) {
        *pMode = AM_READ;
    } else {
        // None of the three bits is set: *pMode keeps its value and the caller must not open
        // anything.
        return false;
    }
    return true;
}

long FileCtrl(BIO* pBio, int command, long number, void* pArgument) {
    RTS_HANDLE hFile = HandleOf(pBio);
    switch (command) {
        case BIO_CTRL_RESET:
            SysFileSetPos(hFile, 0);
            return 1;
        case BIO_CTRL_EOF:
            // SysFileEOF answers ERR_OK when the position is at the end, so its result is turned
            // into the 1 or 0 OpenSSL expects.
            return SysFileEOF(hFile) == ERR_OK ? 1 : 0;
        case BIO_CTRL_INFO:
        case BIO_C_FILE_TELL: {
            RTS_SIZE position = 0;
            return SysFileGetPos(hFile, &position) == ERR_OK ? static_cast<long>(position) : -1;
        }
        case BIO_C_FILE_SEEK:
            SysFileSetPos(hFile, static_cast<RTS_SIZE>(number));
            return 1;
        case BIO_CTRL_GET_CLOSE:
            return BIO_get_shutdown(pBio);
        case BIO_CTRL_SET_CLOSE:
            BIO_set_shutdown(pBio, static_cast<int>(number));
            return 1;
        case BIO_CTRL_FLUSH:
            SysFileFlush(hFile);
            return 1;
        case BIO_CTRL_DUP:
            return 1;
        case BIO_C_SET_FILENAME: {
            // The old file goes first, so if the new one cannot be opened the BIO is left without
            // a file and uninitialised.
            CloseFile(pBio);
            // One number carries both the close flag and the access mode. The flag is only kept
            // for BIO_CTRL_GET_CLOSE; CloseFile does not look at it.
            BIO_set_shutdown(pBio, (number & BIO_CLOSE) != 0 ? 1 : 0);
            RTS_UI32 mode = AM_READ;
            if (!AccessMode(number, &mode)) {
                // Failures go to OpenSSL's error queue, where callers of BIO controls look for the
                // reason.
                ERR_raise(ERR_LIB_BIO, BIO_R_BAD_FOPEN_MODE);
                return 0;
            }
            RTS_RESULT result = ERR_FAILED;
            RTS_HANDLE hNew = SysFileOpen(static_cast<const char*>(pArgument), mode, &result);
            if (hNew == RTS_INVALID_HANDLE || result != ERR_OK) {
                ERR_raise(ERR_LIB_BIO, ERR_R_SYS_LIB);
                return 0;
            }
            BIO_set_data(pBio, hNew);
            BIO_set_init(pBio, 1);
            return 1;
        }
        default:
            return 0;
    }
}

// --- "SysSocket" ------------------------------------------------------------------------------

int SocketCreate(BIO* pBio) {
    // Unlike a file BIO, this one counts as initialised before BIO_new_syssocket stores the
    // handle. BIO_CLOSE makes the BIO the owner of the socket unless the caller clears the flag.
    BIO_set_init(pBio, 1);
    BIO_set_shutdown(pBio, BIO_CLOSE);
    return 1;
}

int SocketDestroy(BIO* pBio) {
    if (pBio == nullptr) return 0;
    // With the close flag cleared the socket belongs to the caller and stays open.
    if (!BIO_get_shutdown(pBio)) return 1;
    if (BIO_get_init(pBio)) {
        // One per connection, as often as clients connect: counted, not written each time.
        LogRepeating(nullptr, 0, LOG_DEBUG, ERR_OK, 0, "Closed Socket BIO using handle '0%lx'",
                     static_cast<unsigned long>(reinterpret_cast<RTS_UINTPTR>(HandleOf(pBio))));
        SysSockClose(HandleOf(pBio));
    }
    BIO_set_init(pBio, 0);
    BIO_clear_flags(pBio, ~0);
    return 1;
}

// A failed socket call: the end of the stream, a retry (in the direction of the call: a read
// that would block must be offered again once data arrives, a write once there is room), or an
// error.
int SocketFailure(BIO* pBio, RTS_RESULT result, bool reading) {
    switch (result) {
        case ERR_SOCK_NOTINITIALIZED:
        case ERR_SOCK_NOTSOCKET:
        case ERR_SOCK_AFNOSUPPORT:
        case ERR_SOCK_PROTONOSUPPORT:
        case ERR_SOCK_ADDRINUSE:
        case ERR_SOCK_ADDRNOTAVAILABLE:
        case ERR_SOCK_CONNREFUSED:
        case ERR_SOCK_HOSTNOTFOUND:
        case ERR_SOCK_HOSTUNREACH:
        case ERR_SOCK_SHUTDOWN:
        case ERR_SOCK_CLOSED:
            // No retry flag is set, so the caller sees a stream that has ended.
            return 0;
        case ERR_SOCK_NOBUFS:
        case ERR_SOCK_WOULDBLOCK:
        case ERR_SOCK_TIMEDOUT:
        case ERR_SOCK_ISCONNECTED:
        case ERR_SOCK_NOTCONNECTED:
        case ERR_SOCK_MSGSIZE:
            // The flag decides what SSL_get_error reports: SSL_ERROR_WANT_READ or
            // SSL_ERROR_WANT_WRITE. The wrong one would leave the caller waiting for an event that
            // may not come.
            if (reading) {
                BIO_set_retry_read(pBio);
            } else {
                BIO_set_retry_write(pBio);
            }
            return -1;
        default:
            // -1 without a retry flag is a hard error, and the TLS connection is given up.
            return -1;
    }
}

int SocketRead(BIO* pBio, char* pBuffer, int size) {
    if (pBuffer == nullptr || size <= 0) return 0;
    RTS_RESULT result = ERR_FAILED;
    const RTS_I32 n = SysSockRecv(HandleOf(pBio), pBuffer, size, 0, &result);
    // Cleared before SocketFailure, which may set a flag again; clearing later would wipe it. A
    // flag left from an earlier call would make a success look like a retry.
    BIO_clear_retry_flags(pBio);
    return result == ERR_OK ? n : SocketFailure(pBio, result, true);
}

int SocketWrite(BIO* pBio, const char* pData, int length) {
    if (pData == nullptr || length <= 0) return 0;
    RTS_RESULT result = ERR_FAILED;
    const RTS_I32 n = SysSockSend(HandleOf(pBio), pData, length, 0, &result);
    BIO_clear_retry_flags(pBio);
    // A short send is returned as it is; OpenSSL offers the remaining bytes in a later call.
    return result == ERR_OK ? n : SocketFailure(pBio, result, false);
}

long SocketCtrl(BIO* pBio, int command, long number, void* /*pArgument*/) {
    return CommonCtrl(pBio, command, number, 1);
}

// One row describes one adapter. Method and type are pointers to the static variables, so that
// creating and freeing can loop over the rows and write the results back. A null puts or gets
// means the adapter has none.
struct MethodSpec {
    BIO_METHOD** method;
    int* type;
    const char* name;
    int (*write)(BIO*, const char*, int);
    int (*read)(BIO*, char*, int);
    int (*puts)(BIO*, const char*);
    int (*gets)(BIO*, char*, int);
    long (*ctrl)(BIO*, int, long, void*);
    int (*create)(BIO*);
    int (*destroy)(BIO*);
};

// The rows are filled by position. Create and destroy have the same signature, so the compiler
// would not notice them swapped.
const MethodSpec kMethods[] = {
    {&s_byteStringMethod, &s_byteStringType, "RtsByteString", ByteStringWrite, ByteStringRead, ByteStringPuts,
     ByteStringGets, ByteStringCtrl, ByteStringCreate, ByteStringDestroy},
    {&s_fileMethod, &s_fileType, "SysFile", FileWrite, FileRead, FilePuts, FileGets, FileCtrl, FileCreate,
     FileDestroy},
    {&s_socketMethod, &s_socketType, "SysSocket", SocketWrite, SocketRead, nullptr, nullptr, SocketCtrl,
     SocketCreate, SocketDestroy},
};

}  // namespace

namespace cmpopenssl {

// Stops at the first failure and leaves the methods of earlier rows in place; FreeBioMethods
// clears up such a partial result, since BIO_meth_free accepts null. A second call without freeing
// in between would overwrite the pointers and leak the methods.
RTS_RESULT CreateBioMethods() {
    for (const MethodSpec& spec : kMethods) {
        if (*spec.type < 0) *spec.type = BIO_get_new_index();
        if (*spec.type < 0) return ERR_FAILED;
        // The source/sink bit marks the BIO as the end of a chain. RtsByteStringState compares
        // against this same combination, so the two must change together.
        BIO_METHOD* method = BIO_meth_new(*spec.type | BIO_TYPE_SOURCE_SINK, spec.name);
        if (method == nullptr) return ERR_NO_MEMORY;
        BIO_meth_set_write(method, spec.write);
        BIO_meth_set_read(method, spec.read);
        // For sockets both stay unset, and OpenSSL itself then answers BIO_puts and BIO_gets as
        // unsupported.
        if (spec.puts != nullptr) BIO_meth_set_puts(method, spec.puts);
        if (spec.gets != nullptr) BIO_meth_set_gets(method, spec.gets);
        BIO_meth_set_ctrl(method, spec.ctrl);
        BIO_meth_set_create(method, spec.create);
        BIO_meth_set_destroy(method, spec.destroy);
        *spec.method = method;
    }
    return ERR_OK;
}

// Every BIO made from these methods must be freed before, because a BIO keeps a pointer to its
// method and needs it for its own destruction.
void FreeBioMethods() {
    for (const MethodSpec& spec : kMethods) {
        BIO_meth_free(*spec.method);
        *spec.method = nullptr;
    }
}

RtsByteStringBioState* RtsByteStringState(BIO* pBio) {
    // The type check keeps the data pointer of another kind of BIO, for example a socket handle,
    // from being taken for a state block.
    if (pBio == nullptr || s_byteStringType < 0 || BIO_method_type(pBio) != (s_byteStringType | BIO_TYPE_SOURCE_SINK)) {
        return nullptr;
    }
    return StateOf(pBio);
}

}  // namespace cmpopenssl

BIO* BIO_new_rtsbytestring(void) { return s_byteStringMethod != nullptr ? BIO_new(s_byteStringMethod) : nullptr; }

// Keeps the pointers and copies nothing, so both strings must live as long as the BIO uses them.
// Reading starts at the beginning of the input and writing behind existing output: with size 20
// the next byte goes to data + 20. Call it again when the input moves to another buffer, as
// readPos points into the old one. The other state fields keep their values.
void BIO_set_rtsbytestrings(BIO* pBio, RtsByteString* pIn, RtsByteString* pOut) {
    RtsByteStringBioState* state = RtsByteStringState(pBio);
    if (state == nullptr) return;
    state->in = pIn;
    if (pIn != nullptr) state->readPos = pIn->data;
    state->out = pOut;
    if (pOut != nullptr) state->writePos = pOut->data != nullptr ? pOut->data + pOut->size : nullptr;
}

// Takes the file layer's own AM_* modes, not the BIO_FP_* flags of BIO_C_SET_FILENAME.
BIO* BIO_new_sysfile(const char* pszPath, RTS_UI32 accessMode) {
    if (pszPath == nullptr) Log(LOG_DEBUG, ERR_PARAMETER, "BIO_new_sysfile: Invalid filename = %s", "(null)");
    RTS_RESULT result = ERR_FAILED;
    // A null path is never opened; it falls into the same failure branch as a file that could not
    // be opened.
    RTS_HANDLE hFile = pszPath != nullptr ? SysFileOpen(pszPath, accessMode, &result) : RTS_INVALID_HANDLE;
    if (hFile == RTS_INVALID_HANDLE || result != ERR_OK) {
        Log(LOG_DEBUG, result, "BIO_new_sysfile: Failed to open file = %s", pszPath != nullptr ? pszPath : "(null)");
        return nullptr;
    }
    BIO* bio = s_fileMethod != nullptr ? BIO_new(s_fileMethod) : nullptr;
    if (bio == nullptr) {
        Log(LOG_DEBUG, ERR_NO_MEMORY, "BIO_new_sysfile: Failed to allocate new bio. file = %s", pszPath);
        // No BIO holds the handle yet, so it has to be closed here.
        SysFileClose(hFile);
        return nullptr;
    }
    BIO_set_data(bio, hFile);
    // From here on the file belongs to the BIO, and freeing the BIO closes it.
    BIO_set_init(bio, 1);
    return bio;
}

// On success the BIO owns the socket, because SocketCreate sets the close flag. On null the socket
// was not touched and the caller still has to close it.
BIO* BIO_new_syssocket(RTS_HANDLE hSocket) {
    BIO* bio = s_socketMethod != nullptr ? BIO_new(s_socketMethod) : nullptr;
    if (bio == nullptr) return nullptr;
    BIO_set_data(bio, hSocket);
    LogRepeating(nullptr, 0, LOG_DEBUG, ERR_OK, 0, "Create Socket BIO using handle '0%lx'",
                 static_cast<unsigned long>(reinterpret_cast<RTS_UINTPTR>(hSocket)));
    return bio;
}
