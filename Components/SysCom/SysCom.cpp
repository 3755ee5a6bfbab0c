// Serial ports. Line parameters go to the operating system's device-control record, time-outs
// to its time-out record; reads and writes add a time-out of their own on top, so that a
// caller gets the bytes moved so far with ERR_TIMEOUT instead of waiting without end.
#include "SysComPrivate.h"

#include "CmpFrame.h"
#include "CmpLogItf.h"
#include "PalHandles.h"
#include "PalThread.h"
#include "SysMemItf.h"
#include "SysTimeItf.h"

#include <mutex>
#include <unordered_set>

namespace {

constexpr const char* kOwner = "SysCom";

// What a native handle points to. SysComOpen allocates it as raw memory and no constructor runs,
// so its members must stay plain data. SysComClose takes it out of s_open before freeing it. The
// port number is kept so that SysComGetSettings can report it.
struct ComRecord {
    pal::serial::Port* port;
    RTS_UI16 portNumber;
};

// Open ports, so that a handle that is no open port (closed, or never one) is refused
// instead of being followed.
pal::CountedLock<std::mutex> s_openLock;
std::unordered_set<ComRecord*> s_open;

// The handle is only compared with the pointers in s_open and not dereferenced, so a stale one
// does no harm here. The lock covers the lookup alone; keeping the port open for the rest of the
// call is up to the caller, and the IEC wrappers below leave that to HandleUse.
ComRecord* Lookup(RTS_HANDLE hCom) {
    if (hCom == RTS_INVALID_HANDLE || hCom == nullptr) return nullptr;
    auto* record = static_cast<ComRecord*>(hCom);
    std::lock_guard guard(s_openLock);
    return s_open.count(record) != 0 ? record : nullptr;
}

// The time-out record for a time-out of T ms at B baud: T 0 lets reads return after about
// 1 ms with what is there and writes wait without limit; otherwise reads wait at most 1 ms
// between two bytes, and both directions get T plus one 10-bit character time per byte.
pal::serial::Timeouts TimeoutsFor(RTS_UI32 timeoutMs, RTS_UI32 baudRate) {
    // Has to come before the division: SysComOpen asks with 0 baud, as no line speed is known yet.
    if (timeoutMs == 0) return {0, 0, 1, 0, 0};
    // 10 bits times 1000 ms, divided by the baud rate; the + 1 keeps fast lines from getting 0 ms.
    // 9600 baud gives 1 + 1 = 2 ms per byte, 115200 gives 0 + 1 = 1, and 300 gives 33 + 1 = 34.
    // Ten bytes at 9600 baud with T 100 thus get 10 * 2 + 100 = 120 ms.
    const RTS_UI32 perByte = 10000 / baudRate + 1;
    return {1, perByte, timeoutMs, perByte, timeoutMs};
}

// The unsigned difference stays right when the millisecond counter wraps: start 0xFFFFFFF0 and now
// 0x10 give 0x20, that is 32 ms. A time-out of 0 counts as elapsed at once, which is why reads and
// writes handle 0 in a branch of their own.
bool Elapsed(RTS_UI32 startMs, RTS_UI32 timeoutMs) { return SysTimeGetMs() - startMs >= timeoutMs; }

}  // namespace

RTS_HANDLE SysComOpen(RTS_I16 sPort, RTS_RESULT* pResult) {
    if (sPort <= 0) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return RTS_INVALID_HANDLE;
    }
    RTS_RESULT result = ERR_OK;
    // The record is allocated before the device is opened, so that running out of memory leaves no
    // open port behind.
    auto* record = static_cast<ComRecord*>(SysMemAllocData(kOwner, sizeof(ComRecord), &result));
    if (record == nullptr) {
        RtsSetResult(pResult, ERR_NO_MEMORY);
        return RTS_INVALID_HANDLE;
    }
    pal::serial::Port* port = nullptr;
    result = syscom::OpenDevice(sPort, &port);
    if (result != ERR_OK) {
        SysMemFreeData(kOwner, record);
        // Callers can tell lack of memory from the rest; any other error of OpenDevice becomes
        // ERR_FAILED.
        RtsSetResult(pResult, result == ERR_NO_MEMORY ? ERR_NO_MEMORY : ERR_FAILED);
        return RTS_INVALID_HANDLE;
    }
    // Until settings arrive, reads return after about 1 ms with what is there.
    pal::serial::SetTimeouts(port, TimeoutsFor(0, 0));
    record->port = port;
    record->portNumber = static_cast<RTS_UI16>(sPort);
    {
        // The record is listed only after both fields are set, because from this point Lookup in
        // another thread can find it.
        std::lock_guard guard(s_openLock);
        s_open.insert(record);
    }
    RtsSetResult(pResult, ERR_OK);
    return record;
}

RTS_HANDLE SysComOpen2(SysComSettings* pSettings, SysComSettingsEx* pSettingsEx, RTS_RESULT* pResult) {
    if (pSettings == nullptr) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return RTS_INVALID_HANDLE;
    }
    RTS_HANDLE hCom = SysComOpen(pSettings->sPort, nullptr);
    if (hCom == RTS_INVALID_HANDLE) {
        // The open above ran without a result pointer, so its cause is not known here: a port
        // number of 0 and a lack of memory both come out as ERR_FAILED.
        RtsSetResult(pResult, ERR_FAILED);
        return RTS_INVALID_HANDLE;
    }
    RTS_RESULT result = ERR_OK;
    // A port whose line cannot be set up as asked is not handed out.
    result = SysComSetSettings(hCom, pSettings, pSettingsEx);
    if (result != ERR_OK) {
        // The caller gets the error of the settings; what the close returns is dropped.
        SysComClose(hCom);
        RtsSetResult(pResult, result);
        return RTS_INVALID_HANDLE;
    }
    RtsSetResult(pResult, ERR_OK);
    return hCom;
}

// Ends a timed read or write on the port early: its loop sees Woken at the next round and returns
// the bytes moved so far with ERR_TIMEOUT. A handle that is not open is ignored.
void SysComWakeWaiting(RTS_HANDLE hCom) {
    if (ComRecord* record = Lookup(hCom)) pal::serial::Wake(record->port);
}

RTS_RESULT SysComClose(RTS_HANDLE hCom) {
    ComRecord* record = nullptr;
    {
        // Finding and erasing happen under one lock, so of two closes of the same handle only one
        // gets the record and the other gets ERR_PARAMETER. The device is closed after the lock is
        // released, so a slow close does not hold up lookups for other ports.
        std::lock_guard guard(s_openLock);
        auto it = s_open.find(static_cast<ComRecord*>(hCom));
        if (hCom == RTS_INVALID_HANDLE || it == s_open.end()) return ERR_PARAMETER;
        record = *it;
        s_open.erase(it);
    }
    const RTS_RESULT result = pal::serial::Close(record->port);
    // Freed even when the device reports an error: the handle has already left s_open, so nobody
    // could try the close again.
    SysMemFreeData(kOwner, record);
    return result;
}

RTS_RESULT SysComSetSettings(RTS_HANDLE hCom, SysComSettings* pSettings, SysComSettingsEx* pSettingsEx) {
    ComRecord* record = Lookup(hCom);
    if (record == nullptr || pSettings == nullptr) return ERR_PARAMETER;
    // 0 baud is no line speed, and the character time of the time-outs divides by it.
    if (pSettings->ulBaudrate == 0) return ERR_PARAMETER;
    pal::serial::Port* port = record->port;

    pal::serial::SetQueues(port, pSettings->ulBufferSize, pSettings->ulBufferSize);
    // Buffered data are dropped before the line changes. That comes ahead of the steps that can
    // still fail, so a change that is refused below has purged the port all the same.
    pal::serial::Purge(port);

    pal::serial::Dcb dcb{};
    // The record starts from the device's current state, so fields that are not assigned below
    // keep their values.
    if (pal::serial::GetState(port, &dcb) != ERR_OK) return ERR_FAILED;
    dcb.baudRate = pSettings->ulBaudrate;
    // An unknown code is no error: it falls to the default and keeps the parity just read from the
    // device. The stop bits below work the same way.
    switch (pSettings->byParity) {
        case SYS_NOPARITY: dcb.parity = pal::serial::kNoParity; break;
        case SYS_ODDPARITY: dcb.parity = pal::serial::kOddParity; break;
        case SYS_EVENPARITY: dcb.parity = pal::serial::kEvenParity; break;
        default: break;
    }
    switch (pSettings->byStopBits) {
        case SYS_ONESTOPBIT: dcb.stopBits = pal::serial::kOneStopBit; break;
        case SYS_ONE5STOPBITS: dcb.stopBits = pal::serial::kOne5StopBits; break;
        case SYS_TWOSTOPBITS: dcb.stopBits = pal::serial::kTwoStopBits; break;
        default: break;
    }
    // From here to nullStrip the values are fixed, with or without pSettingsEx, and
    // SysComSettingsEx offers no way to choose them.
    dcb.errorChar = 0;
    dcb.eofChar = 0;
    dcb.evtChar = 0;
    dcb.parityCheck = 1;
    dcb.abortOnError = 1;
    dcb.errorCharReplace = 0;
    dcb.nullStrip = 0;
    if (pSettingsEx != nullptr) {
        const SysComSettingsEx& x = *pSettingsEx;
        dcb.byteSize = x.byByteSize;
        // The masks cut the caller's values to the width of the setting: one bit for a flag, two
        // for the DTR and RTS control. A flag of 2 therefore counts as 0, and a DTR control of 5
        // becomes 1.
        dcb.binary = x.bBinary & 1;
        dcb.outxCtsFlow = x.bOutxCtsFlow & 1;
        dcb.outxDsrFlow = x.bOutxDsrFlow & 1;
        dcb.dtrControl = x.byDtrControl & 3;
        dcb.dsrSensitivity = x.bDsrSensitivity & 1;
        dcb.rtsControl = x.byRtsControl & 3;
        dcb.txContinueOnXoff = x.bTXContinueOnXoff & 1;
        dcb.outX = x.bOutX & 1;
        dcb.inX = x.bInX & 1;
        dcb.xonChar = x.byXonChar;
        dcb.xoffChar = x.byXoffChar;
        dcb.xonLimit = x.wXonLim;
        dcb.xoffLimit = x.wXoffLim;
    } else {
        // The defaults are 8 data bits, DTR on, RTS off and no flow control. They assign the same
        // fields as the branch above, so nothing from an earlier caller's extended settings stays
        // in the record.
        dcb.byteSize = 8;
        dcb.binary = 1;
        dcb.dtrControl = pal::serial::kDtrEnable;
        dcb.rtsControl = pal::serial::kRtsDisable;
        dcb.outxCtsFlow = 0;
        dcb.outxDsrFlow = 0;
        dcb.dsrSensitivity = 0;
        dcb.outX = 0;
        dcb.inX = 0;
        dcb.txContinueOnXoff = 0;
        dcb.xonChar = SYSCOM_DEFAULT_XON;
        dcb.xoffChar = SYSCOM_DEFAULT_XOFF;
        dcb.xonLimit = SYSCOM_DEFAULT_XON_LIMIT;
        dcb.xoffLimit = SYSCOM_DEFAULT_XOFF_LIMIT;
    }
    // A line the device cannot set up as asked (1.5 stop bits, a speed without a termios
    // code) is reported, not left running with other parameters.
    const RTS_RESULT state = pal::serial::SetState(port, dcb);
    if (state != ERR_OK) return state;

    // Comes last, so that a line refused by SetState keeps its old time-outs. The per-byte share
    // is worked out from the new baud rate.
    pal::serial::SetTimeouts(port, TimeoutsFor(pSettings->ulTimeout, pSettings->ulBaudrate));
    return ERR_OK;
}

RTS_RESULT SysComGetSettings(RTS_HANDLE hCom, SysComSettings* pSettings, SysComSettingsEx* pSettingsEx) {
    ComRecord* record = Lookup(hCom);
    if (record == nullptr) return ERR_PARAMETER;
    pal::serial::Dcb dcb{};
    if (pal::serial::GetState(record->port, &dcb) != ERR_OK) return ERR_FAILED;
    // Either record may be null, and the caller then gets only the other one. A parity or stop-bit
    // code that the switches do not know leaves the caller's field as it was.
    if (pSettings != nullptr) {
        pSettings->sPort = static_cast<RTS_I16>(record->portNumber);
        pSettings->ulBaudrate = dcb.baudRate;
        switch (dcb.parity) {
            case pal::serial::kNoParity: pSettings->byParity = SYS_NOPARITY; break;
            case pal::serial::kOddParity: pSettings->byParity = SYS_ODDPARITY; break;
            case pal::serial::kEvenParity: pSettings->byParity = SYS_EVENPARITY; break;
            default: break;
        }
        switch (dcb.stopBits) {
            case pal::serial::kOneStopBit: pSettings->byStopBits = SYS_ONESTOPBIT; break;
            case pal::serial::kOne5StopBits: pSettings->byStopBits = SYS_ONE5STOPBITS; break;
            case pal::serial::kTwoStopBits: pSettings->byStopBits = SYS_TWOSTOPBITS; break;
            default: break;
        }
        // The device-control record holds neither value, so both are reported as 0. A caller that
        // wants to hand the record back to SysComSetSettings has to fill them in first, or the
        // port falls back to the time-outs for T 0.
        pSettings->ulTimeout = 0;
        pSettings->ulBufferSize = 0;
    }
    if (pSettingsEx != nullptr) {
        pSettingsEx->byByteSize = dcb.byteSize;
        pSettingsEx->bBinary = dcb.binary;
        pSettingsEx->bOutxCtsFlow = dcb.outxCtsFlow;
        pSettingsEx->bOutxDsrFlow = dcb.outxDsrFlow;
        pSettingsEx->byDtrControl = dcb.dtrControl;
        pSettingsEx->bDsrSensitivity = dcb.dsrSensitivity;
        pSettingsEx->byRtsControl = dcb.rtsControl;
        pSettingsEx->bTXContinueOnXoff = dcb.txContinueOnXoff;
        pSettingsEx->bOutX = dcb.outX;
        pSettingsEx->bInX = dcb.inX;
        pSettingsEx->byXonChar = dcb.xonChar;
        pSettingsEx->byXoffChar = dcb.xoffChar;
        pSettingsEx->wXonLim = dcb.xonLimit;
        pSettingsEx->wXoffLim = dcb.xoffLimit;
    }
    return ERR_OK;
}

RTS_RESULT SysComSetTimeout(RTS_HANDLE hCom, RTS_UI32 ulTimeout) {
    ComRecord* record = Lookup(hCom);
    if (record == nullptr) return ERR_PARAMETER;
    pal::serial::Timeouts current{};
    if (pal::serial::GetTimeouts(record->port, &current) != ERR_OK) return ERR_FAILED;
    pal::serial::Timeouts wanted = current;
    if (ulTimeout != 0) {
        // The per-byte multipliers stay those of the line's baud rate.
        wanted.readInterval = 1;
        wanted.readConstant = ulTimeout;
        wanted.writeConstant = ulTimeout;
    } else {
        wanted = TimeoutsFor(0, 0);
    }
    // The device is written only when a value differs, so a caller may set the same time-out
    // before each transfer at the cost of one read of the record.
    const bool changed = wanted.readInterval != current.readInterval ||
                         wanted.readMultiplier != current.readMultiplier ||
                         wanted.readConstant != current.readConstant ||
                         wanted.writeMultiplier != current.writeMultiplier ||
                         wanted.writeConstant != current.writeConstant;
    if (changed) pal::serial::SetTimeouts(record->port, wanted);
    return ERR_OK;
}

RTS_RESULT SysComPurge(RTS_HANDLE hCom) {
    ComRecord* record = Lookup(hCom);
    if (record == nullptr) return ERR_PARAMETER;
    return pal::serial::Purge(record->port);
}

RTS_UI32 SysComRead(RTS_HANDLE hCom, RTS_UI8* pbyBuffer, RTS_UI32 ulSize, RTS_UI32 ulTimeout, RTS_RESULT* pResult) {
    ComRecord* record = Lookup(hCom);
    // Sizes from IEC code are signed there: the upper half of the range is a negative size.
    if (record == nullptr || pbyBuffer == nullptr || static_cast<RTS_I32>(ulSize) < 0) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return 0;
    }
    // The limit runs from here over all rounds of the loop and does not start anew when bytes
    // arrive.
    const RTS_UI32 startMs = SysTimeGetMs();
    // Assumed until the count is complete. If 10 bytes are wanted and two rounds bring 4 and 3
    // before time runs out, the caller gets 7 with ERR_TIMEOUT; 3 more in time would give 10 with
    // ERR_OK.
    RTS_RESULT result = ERR_TIMEOUT;
    RTS_UI32 got = 0;
    if (ulTimeout != 0) {
        while (got < ulSize) {
            // Checked between device reads and not during one, so the call can outlast ulTimeout
            // by as long as a single read takes under the port's own time-outs.
            if (Elapsed(startMs, ulTimeout) || pal::serial::Woken(record->port)) break;
            RTS_UI32 n = 0;
            const RTS_RESULT read = pal::serial::Read(record->port, pbyBuffer + got, ulSize - got, &n);
            got += n;
            if (read != ERR_OK) {
                result = ERR_FAILED;
                break;
            }
        }
    } else {
        // With a time-out of 0 there is one attempt, bounded by the port's own time-outs. Fewer
        // bytes than asked for still end as ERR_TIMEOUT, with the count telling how many came.
        if (pal::serial::Read(record->port, pbyBuffer, ulSize, &got) != ERR_OK) result = ERR_FAILED;
    }
    // A device error stands even if the count is complete. A size of 0 ends here as ERR_OK when no
    // error occurred, since 0 of 0 bytes have been read.
    if (got == ulSize && result != ERR_FAILED) result = ERR_OK;
    RtsSetResult(pResult, result);
    return got;
}

RTS_UI32 SysComWrite(RTS_HANDLE hCom, const RTS_UI8* pbyBuffer, RTS_UI32 ulSize, RTS_UI32 ulTimeout,
                     RTS_RESULT* pResult) {
    ComRecord* record = Lookup(hCom);
    // As for a read: a negative size would send what lies behind the caller's buffer.
    if (record == nullptr || pbyBuffer == nullptr || static_cast<RTS_I32>(ulSize) < 0) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return 0;
    }
    const RTS_UI32 startMs = SysTimeGetMs();
    RTS_RESULT result = ERR_TIMEOUT;
    RTS_UI32 done = 0;
    if (ulTimeout != 0) {
        while (done < ulSize) {
            if (Elapsed(startMs, ulTimeout) || pal::serial::Woken(record->port)) break;
            RTS_UI32 n = 0;
            const RTS_RESULT written = pal::serial::Write(record->port, pbyBuffer + done, ulSize - done, &n);
            done += n;
            // A write that reports success but moves nothing counts as a failure; otherwise the
            // loop would repeat it until the time-out. The read loop has no such test, because no
            // bytes there just means a quiet line.
            if (written != ERR_OK || n == 0) {
                result = ERR_FAILED;
                break;
            }
        }
    } else {
        RTS_UI32 n = 0;
        const RTS_RESULT written = pal::serial::Write(record->port, pbyBuffer, ulSize, &n);
        done = n;
        // Nothing sent is a failure only if there was something to send; a size of 0 goes on to
        // ERR_OK.
        if (written != ERR_OK || (n == 0 && ulSize != 0)) result = ERR_FAILED;
    }
    if (done == ulSize && result != ERR_FAILED) result = ERR_OK;
    RtsSetResult(pResult, result);
    return done;
}

namespace syscom::testing {
// Gives tests the port behind a native handle, or null when that handle is not open.
pal::serial::Port* PortOf(RTS_HANDLE hCom) {
    ComRecord* record = Lookup(hCom);
    return record != nullptr ? record->port : nullptr;
}
}  // namespace syscom::testing

namespace {

// Shared by the entry function, which passes it to FillEntry, and by ExportFunctions, which
// registers both tables through it.
cmpframe::CmLink s_cm;

// The ports that IEC code opened, by id: a closed, foreign or zero handle is refused and logged,
// never taken for a port.
void WakePort(void* pObject, RTS_UI32) { SysComWakeWaiting(pObject); }

// A close while a read or write waits on the line wakes it: the close does not wait for the
// port's time-outs.
pal::HandleTable s_iecPorts({CMPID_SysCom, "open serial port", ERR_PARAMETER, ERR_PARAMETER,
                             pal::FinishWith<SysComClose>, WakePort},
                            LogAdd);

}  // namespace

// Translates an IEC id into the native handle behind it. The use ends on return, so the handle
// that comes back is no longer held against a close.
RTS_HANDLE syscom::testing::IecPort(RTS_HANDLE hCom) {
    pal::HandleUse use(s_iecPorts, "test", hCom);
    return use ? use.native() : RTS_INVALID_HANDLE;
}

extern "C" {

// The native open runs first, as an argument, and writes its result to p->pResult. AddNative then
// turns the native handle into the id that IEC code gets, and receives the same result pointer.
void syscomopen(syscomopen_struct* p) { p->SysComOpen = s_iecPorts.AddNative(SysComOpen(p->sPort, p->pResult), p->pResult); }
void syscomopen2(syscomopen2_struct* p) {
    p->SysComOpen2 = s_iecPorts.AddNative(SysComOpen2(p->pSettings, p->pSettingsEx, p->pResult), p->pResult);
}
// A port closed while another task reads or writes it is closed when that call has returned.
void syscomclose(syscomclose_struct* p) {
    pal::HandleUse use(s_iecPorts, "syscomclose", p->hCom);
    // SysComClose is not called here directly: the table was built with it as its finishing
    // function and runs it once no other use of the port is left.
    p->SysComClose = use.Close(pal::HandleUse::Busy::Defer);
}
void syscomsetsettings(syscomsetsettings_struct* p) {
    // The use lives until the wrapper returns, so a close from another task is deferred until
    // then. An id that the table refuses does not reach the native function, and the caller gets
    // the refusal code. The wrappers below rely on the same guard.
    pal::HandleUse use(s_iecPorts, "syscomsetsettings", p->hCom);
    p->SysComSetSettings = use ? SysComSetSettings(use.native(), p->pSettings, p->pSettingsEx) : use.refusal();
}
void syscomgetsettings(syscomgetsettings_struct* p) {
    pal::HandleUse use(s_iecPorts, "syscomgetsettings", p->hCom);
    p->SysComGetSettings = use ? SysComGetSettings(use.native(), p->pSettings, p->pSettingsEx) : use.refusal();
}
void syscomsettimeout(syscomsettimeout_struct* p) {
    pal::HandleUse use(s_iecPorts, "syscomsettimeout", p->hCom);
    p->SysComSetTimeout = use ? SysComSetTimeout(use.native(), p->ulTimeout) : use.refusal();
}
void syscompurge(syscompurge_struct* p) {
    pal::HandleUse use(s_iecPorts, "syscompurge", p->hCom);
    p->SysComPurge = use ? SysComPurge(use.native()) : use.refusal();
}
void syscomread(syscomread_struct* p) {
    pal::HandleUse use(s_iecPorts, "syscomread", p->hCom);
    // The return value is a byte count and has no room for an error code, so a refusal goes to
    // p->pResult and the count is 0. Writing works the same way.
    p->SysComRead =
        use.RefusedInto(p->pResult) ? 0 : SysComRead(use.native(), p->pbyBuffer, p->ulSize, p->ulTimeout, p->pResult);
}
void syscomwrite(syscomwrite_struct* p) {
    pal::HandleUse use(s_iecPorts, "syscomwrite", p->hCom);
    p->SysComWrite =
        use.RefusedInto(p->pResult) ? 0 : SysComWrite(use.native(), p->pbyBuffer, p->ulSize, p->ulTimeout, p->pResult);
}

}  // extern "C"

namespace {

// Exports for IEC code: the wrappers that take one parameter struct and know ports by their id in
// s_iecPorts.
const ApiExportRow s_iecTable[] = {
    RTS_EXPORT_ROW(syscomopen, 0, SYSCOM_IEC_VERSION),
    RTS_EXPORT_ROW(syscomopen2, 0, SYSCOM_IEC_VERSION),
    RTS_EXPORT_ROW(syscomsetsettings, 0, SYSCOM_IEC_VERSION),
    RTS_EXPORT_ROW(syscomgetsettings, 0, SYSCOM_IEC_VERSION),
    RTS_EXPORT_ROW(syscomclose, 0, SYSCOM_IEC_VERSION),
    RTS_EXPORT_ROW(syscomread, 0, SYSCOM_IEC_VERSION),
    RTS_EXPORT_ROW(syscomwrite, 0, SYSCOM_IEC_VERSION),
    RTS_EXPORT_ROW(syscompurge, 0, SYSCOM_IEC_VERSION),
    RTS_EXPORT_ROW(syscomsettimeout, 0, SYSCOM_IEC_VERSION),
    RTS_EXPORT_END,
};

// Exports for native callers. These functions take the handle from SysComOpen itself and check it
// with Lookup, so an id from the IEC table is no valid argument for them, nor a native handle for
// the wrappers.
const ApiExportRow s_nativeTable[] = {
    RTS_EXPORT_ROW(SysComOpen, 0, 0),        RTS_EXPORT_ROW(SysComOpen2, 0, 0),
    RTS_EXPORT_ROW(SysComSetSettings, 0, 0), RTS_EXPORT_ROW(SysComGetSettings, 0, 0),
    RTS_EXPORT_ROW(SysComClose, 0, 0),       RTS_EXPORT_ROW(SysComRead, 0, 0),
    RTS_EXPORT_ROW(SysComWrite, 0, 0),       RTS_EXPORT_ROW(SysComPurge, 0, 0),
    RTS_EXPORT_ROW(SysComSetTimeout, 0, 0),  RTS_EXPORT_END,
};

RTS_RESULT ExportFunctions() { return s_cm.RegisterExports(s_iecTable, s_nativeTable); }
RTS_UI32 GetVersion() { return CMP_VERSION_SysCom; }

}  // namespace

// Only fills in the record and opens no port; the exports are registered later, when
// ExportFunctions is called through it.
extern "C" RTS_RESULT SysCom__Entry(ComponentEntryRecord* pRecord) {
    return cmpframe::FillEntry(pRecord, s_cm, {CMPID_SysCom, ExportFunctions, GetVersion});
}
