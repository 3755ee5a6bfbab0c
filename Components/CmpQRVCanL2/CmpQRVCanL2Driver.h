// What a CAN driver of CmpQRVCanL2 needs of the runtime, for drivers linked into the program and
// drivers loaded as modules alike: the library's driver-side functions as one table, and the
// frame of a driver component that registers the nets its settings name.
//
// A driver linked into the program uses CL2_LinkedDriverApi(); a module binds the same functions
// by name through the component manager (CL2_BindDriverApi), since it is not linked with the
// library. Header-only apart from CL2_LinkedDriverApi, so that modules need not link the library.
#pragma once

#include "CmpFrame.h"
#include "CmpQRVCanL2Itf.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

struct CL2_DriverApi {
    QRV_RESULT (*CmdRegister)(RTS_UI8, const CL2_DriverCmdTable*, RTS_UI32, CL2_NetCounters**);
    QRV_RESULT (*CmdUnRegister)(RTS_UI8);
    CL2_Message* (*MsgAlloc)(RTS_UI8, QRV_RESULT*);
    QRV_RESULT (*MsgFree)(RTS_UI8, CL2_Message*);
    QRV_RESULT (*MsgPutRQueue)(RTS_UI8, CL2_Message*);
    QRV_RESULT (*MsgSendAcknIRQ)(RTS_UI8, CL2_Message*);
    QRV_RESULT (*MsgSendAcknNoIRQ)(RTS_UI8, CL2_Message*);
};

// The library's own functions (defined by CmpQRVCanL2).
const CL2_DriverApi& CL2_LinkedDriverApi();

// Binds the table by name; false when a function is missing (the library is not there).
inline bool CL2_BindDriverApi(const cmpframe::CmLink& link, CL2_DriverApi* pApi) {
    bool all = true;
    auto bind = [&](const char* pszName, auto& slot) {
        link.BindOptional(pszName, slot);
        all = all && slot != nullptr;
    };
    bind("CL2_CmdRegister", pApi->CmdRegister);
    bind("CL2_CmdUnRegister", pApi->CmdUnRegister);
    bind("CL2_MsgAlloc", pApi->MsgAlloc);
    bind("CL2_MsgFree", pApi->MsgFree);
    bind("CL2_MsgPutRQueue", pApi->MsgPutRQueue);
    bind("CL2_MsgSendAcknIRQ", pApi->MsgSendAcknIRQ);
    bind("CL2_MsgSendAcknNoIRQ", pApi->MsgSendAcknNoIRQ);
    return all;
}

// A driver component's settings: "Net.<n>.<key>" of its own section, read through the settings
// component bound by name.
class CL2_DriverSettings {
public:
    void Bind(const cmpframe::CmLink& link) { link.BindOptional("SettgGetStringValue", getString_); }
    // The text of Net.<net>.<key>; false when the key is absent or empty.
    bool NetValue(const char* pszSection, RTS_UI8 net, const char* pszKey, char* pszValue, RTS_I32 size) const {
        if (getString_ == nullptr || size <= 0) return false;
        char key[48];
        snprintf(key, sizeof(key), "Net.%u.%s", static_cast<unsigned>(net), pszKey);
        RTS_I32 len = size;
        pszValue[0] = '\0';
        return getString_(pszSection, key, pszValue, &len, "", 0) == ERR_OK && pszValue[0] != '\0';
    }

private:
    RTS_RESULT (*getString_)(const char*, const char*, char*, RTS_I32*, const char*, RTS_I32) = nullptr;
};

// What makes a driver a component: its id and section, the setting that names a net's device
// ("Net.<n>.<key>"), how it attaches and detaches a net, and how it binds the library (always
// true when linked, CL2_BindDriverApi in a module).
struct CL2_DriverComponentSpec {
    RTS_UI32 cmpId;
    const char* section;
    const char* key;
    QRV_RESULT (*attach)(RTS_UI8 net, const char* pszDevice);
    QRV_RESULT (*detach)(RTS_UI8 net);
    bool (*bindLibrary)(const cmpframe::CmLink& link);
};

// The frame of a driver component over its description (CL2_DriverComponentSpec): binds at
// import, attaches at CH_INIT3 every net its settings name (a net that does not come up is left
// out, the others still serve) and detaches them at CH_EXIT3. Entry() is the component's entry function.
template <const CL2_DriverComponentSpec& Spec>
class CL2_DriverComponent {
public:
    static RTS_RESULT Entry(ComponentEntryRecord* pRecord) {
        return cmpframe::FillEntry(pRecord, link_, {Spec.cmpId, Exports, Version, Hook, Imports});
    }

private:
    static RTS_RESULT Imports() {
        settings_.Bind(link_);
        bound_ = Spec.bindLibrary(link_);
        return ERR_OK;
    }
    static RTS_RESULT Exports() { return ERR_OK; }
    static RTS_UI32 Version() { return RTS_CMP_VERSION; }
    static RTS_RESULT Hook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
        if (ulHook == CH_INIT3 && bound_) {
            for (RTS_UI8 net = 0; net < CL2_NETS; ++net) {
                char device[256];
                if (settings_.NetValue(Spec.section, net, Spec.key, device, sizeof(device))) {
                    attached_[net] = Spec.attach(net, device) == 0;
                }
            }
        }
        if (ulHook == CH_EXIT3) {
            for (RTS_UI8 net = 0; net < CL2_NETS; ++net) {
                if (attached_[net]) Spec.detach(net);
                attached_[net] = false;
            }
        }
        return ERR_OK;
    }
    static inline cmpframe::CmLink link_;
    static inline CL2_DriverSettings settings_;
    static inline bool bound_ = false;
    static inline bool attached_[CL2_NETS] = {};
};

// The nets of a driver that serves each net with a device of its own and a reader thread.
// Instance holds the device and has: std::thread reader; std::atomic<bool> stop;
// CL2_NetCounters* counters; void Close() (releases the device).
template <typename Instance>
class CL2_DriverNets {
public:
    Instance* Of(RTS_UI8 net) {
        std::lock_guard<std::mutex> guard(lock_);
        return net < CL2_NETS ? instances_[net].get() : nullptr;
    }
    // Registers the net with the driver's table over the instance and starts reader(net, instance);
    // the instance's device is closed when that fails.
    QRV_RESULT Attach(const CL2_DriverApi& api, RTS_UI8 net, std::unique_ptr<Instance> in, const CL2_DriverCmdTable& table,
                      RTS_UI32 poolSize, void (*reader)(RTS_UI8, Instance*)) {
        Instance* raw = in.get();
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (net >= CL2_NETS || instances_[net]) {
                in->Close();
                return CL2_ERR_NET;
            }
            instances_[net] = std::move(in);
        }
        const QRV_RESULT r = api.CmdRegister(net, &table, poolSize, &raw->counters);
        if (r != 0) {
            std::lock_guard<std::mutex> guard(lock_);
            raw->Close();
            instances_[net].reset();
            return r;
        }
        raw->reader = std::thread(reader, net, raw);
        return 0;
    }
    // Stops the reader, unregisters the net and closes its device.
    QRV_RESULT Detach(const CL2_DriverApi& api, RTS_UI8 net) {
        Instance* in = Of(net);
        if (in == nullptr) return CL2_ERR_NET;
        in->stop = true;
        if (in->reader.joinable()) in->reader.join();
        const QRV_RESULT r = api.CmdUnRegister(net);
        std::lock_guard<std::mutex> guard(lock_);
        in->Close();
        instances_[net].reset();
        return r;
    }

private:
    std::mutex lock_;
    std::unique_ptr<Instance> instances_[CL2_NETS];
};
