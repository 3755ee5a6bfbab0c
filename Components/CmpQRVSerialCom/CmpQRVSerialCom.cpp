// CmpQRVSerialCom: the worker of the four serial-port job ids and com_close.
#include "CmpQRVSerialComItf.h"

#include "CmpQRVAsyncManItf.h"
#include "CmpLogItf.h"
#include "PalHandles.h"
#include "QrvFrame.h"
#include "SysComItf.h"
#include "SysMemItf.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// Writes go out, and reads come in, through the worker's own buffer of at most this size.
constexpr RTS_UI32 kChunk = 64 * 1024;

// The ports the open jobs delivered, by id (PalHandles.h): a job or com_close with a closed,
// foreign or zero handle is refused and logged; a port closed while a job on another worker reads
// or writes it wakes that job's call (it returns with what it has, not after the port's
// time-outs) and is closed when the call has returned.
void WakePort(void* pObject, RTS_UI32) { SysComWakeWaiting(pObject); }
pal::HandleTable s_ports({CMPID_CmpQRVSerialCom, "open serial port", ERR_INVALID_HANDLE, ERR_INVALID_HANDLE,
                          pal::FinishWith<SysComClose>, WakePort},
                         LogAdd);

RTS_UI32 ParamSize(RTS_UI32 jobId) {
    switch (jobId) {
        case COM_JOB_OPEN: return sizeof(COM_OpenParams);
        case COM_JOB_WRITE: return sizeof(COM_WriteParams);
        case COM_JOB_READ: return sizeof(COM_ReadParams);
        case COM_JOB_CLOSE: return sizeof(COM_CloseParams);
        default: return 0;
    }
}

union Record {
    COM_OpenParams open;
    COM_WriteParams write;
    COM_ReadParams read;
    COM_CloseParams close;
};

// The settings of an open from the parameter list: the first entry of an id counts.
QRV_RESULT BuildSettings(const std::vector<COM_Parameter>& list, SysComSettings* s, SysComSettingsEx* x) {
    RTS_UI32 values[COM_PARAM_XOFF_LIMIT + 1] = {0, 0, 0, 2, 0, 0, 1024, 8, 1, 0, 0, 1, 0, 0, 0, 0, 0, 17, 19, 128, 128};
    bool seen[COM_PARAM_XOFF_LIMIT + 1] = {};
    for (const COM_Parameter& e : list) {
        if (e.Id == 0 || e.Id > COM_PARAM_XOFF_LIMIT || seen[e.Id]) continue;
        seen[e.Id] = true;
        values[e.Id] = e.Value;
    }
    static constexpr RTS_UI8 kStopBits[3] = {SYS_ONESTOPBIT, SYS_ONE5STOPBITS, SYS_TWOSTOPBITS};
    static constexpr RTS_UI8 kParity[3] = {SYS_EVENPARITY, SYS_ODDPARITY, SYS_NOPARITY};
    if (values[COM_PARAM_STOPBITS] > 2 || values[COM_PARAM_PARITY] > 2) return COM_ERR_PARAMETER;
    // The port number has 15 bits in the settings: a larger one would open the port it wraps onto.
    if (values[COM_PARAM_PORT] > 0x7FFF) {
        qrvframe::Log(CMPID_CmpQRVSerialCom, LOG_WARNING, ERR_PARAMETER, "Serial port %u is not opened: no such port",
                      static_cast<unsigned>(values[COM_PARAM_PORT]));
        return COM_ERR_PARAMETER;
    }
    *s = SysComSettings{static_cast<RTS_I16>(values[COM_PARAM_PORT]), kStopBits[values[COM_PARAM_STOPBITS]],
                        kParity[values[COM_PARAM_PARITY]], values[COM_PARAM_BAUDRATE], values[COM_PARAM_TIMEOUT],
                        values[COM_PARAM_BUFFERSIZE]};
    auto b = [&](RTS_UI32 id) { return static_cast<RTS_UI8>(values[id]); };
    *x = SysComSettingsEx{b(7),  b(8),  b(9),  b(10), b(11), b(12), b(13), b(14), b(15), b(16), b(17), b(18),
                          static_cast<RTS_UI16>(values[19]), static_cast<RTS_UI16>(values[20])};
    return 0;
}

QRV_RESULT Open(QRV_HANDLE job, COM_OpenParams& p) {
    p.hPort = nullptr;
    if (p.Count == 0 || p.pList == nullptr) return COM_ERR_FAILED;
    const RTS_SIZE bytes = p.Count * sizeof(COM_Parameter);
    if (!ASM_JobMayUse(job, p.pList, bytes)) return COM_ERR_PARAMETER;
    std::vector<COM_Parameter> list(p.Count);
    if (ASM_JobCopyIn(job, list.data(), p.pList, bytes) != 0) return COM_ERR_FAILED;
    SysComSettings settings{};
    SysComSettingsEx extended{};
    if (const QRV_RESULT r = BuildSettings(list, &settings, &extended); r != 0) return r;
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE h = SysComOpen2(&settings, &extended, &result);
    if (h == RTS_INVALID_HANDLE || h == nullptr) return COM_ERR_FAILED;
    h = s_ports.Add(h);
    if (h == RTS_INVALID_HANDLE) return COM_ERR_FAILED;
    p.hPort = h;
    return 0;
}

QRV_RESULT Write(QRV_HANDLE job, const COM_WriteParams& p) {
    pal::HandleUse port(s_ports, "the serial write job", p.hPort);
    if (!port) return COM_ERR_INVALID_HANDLE;
    if (p.Size == 0) return 0;
    if (!ASM_JobMayUse(job, p.pData, p.Size)) return COM_ERR_PARAMETER;
    std::vector<RTS_UI8> chunk(std::min(p.Size, kChunk));
    RTS_UI32 sent = 0;
    RTS_RESULT last = ERR_OK;
    bool stalled = false;
    while (sent < p.Size && !stalled) {
        const RTS_UI32 piece = std::min(p.Size - sent, kChunk);
        if (ASM_JobCopyIn(job, chunk.data(), static_cast<const RTS_UI8*>(p.pData) + sent, piece) != 0) {
            last = ERR_FAILED;
            break;
        }
        RTS_UI32 done = 0;
        while (done < piece) {
            const RTS_UI32 n = SysComWrite(port.native(), chunk.data() + done, piece - done, 0, &last);
            done += n;
            if (last != ERR_OK && last != ERR_TIMEOUT && last != ERR_PENDING) break;
            // A call that moves nothing would move nothing the next time either: no spinning.
            if (n == 0) {
                stalled = true;
                break;
            }
        }
        sent += done;
        if (done < piece) break;
    }
    if (sent == p.Size) return 0;
    if (last != ERR_OK && last != ERR_TIMEOUT && last != ERR_PENDING) {
        return last == ERR_FAILED && sent > 0 ? COM_ERR_INCOMPLETE : COM_ErrorOf(last);
    }
    return sent > 0 ? COM_ERR_INCOMPLETE : COM_ERR_FAILED;
}

// One read of what the port delivers within its own time-outs, into the worker's buffer.
QRV_RESULT Read(QRV_HANDLE job, COM_ReadParams& p) {
    p.Read = 0;
    pal::HandleUse port(s_ports, "the serial read job", p.hPort);
    if (!port) return COM_ERR_INVALID_HANDLE;
    if (p.Size == 0) return 0;
    if (!ASM_JobMayUse(job, p.pBuffer, p.Size)) return COM_ERR_PARAMETER;
    std::vector<RTS_UI8> chunk(std::min(p.Size, kChunk));
    RTS_RESULT result = ERR_FAILED;
    const RTS_UI32 n = SysComRead(port.native(), chunk.data(), static_cast<RTS_UI32>(chunk.size()), 0, &result);
    if (n > 0 && ASM_JobCopyOut(job, p.pBuffer, chunk.data(), n) == 0) p.Read = n;
    return 0;  // a short or failed read is no error: the count tells
}

QRV_RESULT ClosePort(const char* pszFunction, void* h) {
    pal::HandleUse port(s_ports, pszFunction, h);
    if (!port) return COM_ERR_INVALID_HANDLE;
    port.Close(pal::HandleUse::Busy::Defer);
    return 0;
}

QRV_RESULT Execute(QRV_HANDLE job) {
    const RTS_UI32 jobId = ASM_JobGetId(job, nullptr);
    void* params = ASM_JobGetParams(job, nullptr);
    ASM_JobBegin(job);
    const RTS_UI32 size = ParamSize(jobId);
    Record r{};
    QRV_RESULT code = 0;
    if (size == 0) {
        code = COM_ERR_PARAMETER;
    } else if (params == nullptr || ASM_JobCopyIn(job, &r, params, size) != 0) {
        code = COM_ERR_INVALID_HANDLE;
    } else {
        switch (jobId) {
            case COM_JOB_OPEN: code = Open(job, r.open); break;
            case COM_JOB_WRITE: code = Write(job, r.write); break;
            case COM_JOB_READ: code = Read(job, r.read); break;
            default: code = ClosePort("the serial close job", r.close.hPort); break;
        }
        // A port opened for an application that went meanwhile is closed again, not lost.
        if (ASM_JobCopyOut(job, params, &r, size) != 0 && jobId == COM_JOB_OPEN) {
            ClosePort("the serial open job", r.open.hPort);
        }
    }
    ASM_JobFinish(job, code);
    return 0;
}

QRV_RESULT Zero(QRV_HANDLE) { return 0; }
QRV_RESULT CloseJob(QRV_HANDLE job) { return ASM_JobGetParams(job, nullptr) == nullptr ? COM_ERR_INVALID_HANDLE : 0; }

const ASM_WorkerFunctions kWorker{Execute, Zero, Zero, CloseJob, ParamSize};

RTS_RESULT HookFunction(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
    if (ulHook == CH_INIT3) COM_WorkerInit();
    if (ulHook == CH_EXIT3) COM_WorkerExit();
    return ERR_OK;
}

}  // namespace

QRV_RESULT COM_ErrorOf(RTS_RESULT result) {
    switch (result) {
        case ERR_OK: return 0;
        case ERR_TIMEOUT: return COM_ERR_TIMEOUT;
        case ERR_INVALID_HANDLE: return COM_ERR_INVALID_HANDLE;
        case ERR_PARAMETER: return COM_ERR_PARAMETER;
        case ERR_PENDING: return COM_ERR_INCOMPLETE;
        default: return COM_ERR_FAILED;
    }
}

QRV_RESULT COM_WorkerInit() {
    for (RTS_UI32 id = COM_JOB_OPEN; id <= COM_JOB_CLOSE; ++id) ASM_WorkerRegister(id, &kWorker);
    return 0;
}

QRV_RESULT COM_WorkerExit() {
    for (RTS_UI32 id = COM_JOB_OPEN; id <= COM_JOB_CLOSE; ++id) ASM_WorkerUnregister(id);
    return 0;
}

// Reports no failure; a handle that is no open port of this library is left alone.
QRV_RESULT COM_Close(QRV_HANDLE hPort) {
    ClosePort("com_close", hPort);
    return 0;
}

QRV_IEC_WRAPPER(com_close, COM_Close(p->hObject))

namespace {

const ApiExportRow s_iecTable[] = {
    RTS_EXPORT_ROW(com_close, COM_SIGNATURE_CLOSE, qrvframe::kIecVersion_0600),
    RTS_EXPORT_END,
};
const ApiExportRow s_nativeTable[] = {
    RTS_EXPORT_ROW(COM_WorkerInit, 0, 0),
    RTS_EXPORT_ROW(COM_WorkerExit, 0, 0),
    RTS_EXPORT_END,
};

}  // namespace

QRV_LIBRARY_ENTRY(CmpQRVSerialCom, CMPID_CmpQRVSerialCom, s_iecTable, s_nativeTable, HookFunction)
