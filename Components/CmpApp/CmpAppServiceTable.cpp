// The service routines of the application service group, by service id. A part that serves
// further ids of the group adds its routines here (its own file holds them); ids that are not
// listed go to the breakpoint and force components and then end with ERR_SERVICE_NOT_SUPPORTED.
//
// bReplayResult: while a boot project is replayed, the dispatcher hands the routine's result to
// the loader, so that a failed step fails the load (creation, deletion, download, online change,
// reset and download preparation); other routines count as succeeded.
#include "CmpAppInternal.h"

#include <iterator>

namespace {

constexpr app::ServiceEntry kServices[] = {
    {SRV_APP_LOGIN, &app::AppServiceLogin, false},
    {SRV_APP_LOGOUT, &app::AppServiceLogout, false},
    {SRV_APP_CREATE, &app::AppServiceCreate, true},
    {SRV_APP_DOWNLOAD, &app::AppServiceDownload, true},
    {SRV_APP_ONLINE_CHANGE, &app::AppServiceDownload, true},
    {SRV_APP_DOWNLOAD2, &app::AppServiceDownload, true},
    {SRV_APP_FILE_CONSISTENCY, &app::AppServiceFileConsistency, false},
    {SRV_APP_START, &app::AppServiceStartStop, false},
    {SRV_APP_STOP, &app::AppServiceStartStop, false},
    {SRV_APP_RESET, &app::AppServiceReset, true},
    {SRV_APP_DELETE, &app::AppServiceDelete, true},
    {SRV_APP_PREPARE_DOWNLOAD, &app::AppServicePrepareDownload, true},
    {SRV_APP_RELOAD_BOOTPROJECTS, &app::AppServiceReloadBootprojects, false},
    {SRV_APP_REGISTER_BOOTPROJECT, &app::AppServiceRegisterBootproject, false},
    {SRV_APP_STATUS, &app::AppSrvGetStatus, false},
    {SRV_APP_AREA_OFFSET, &app::AppSrvGetAreaOffset, false},
    {SRV_APP_AREA_ADDRESS, &app::AppSrvGetAreaAddress, false},
    {SRV_APP_READ_INFO_BLOCK, &app::AppSrvReadInfoBlock, false},
    {SRV_APP_LIST, &app::AppSrvGetList, false},
    {SRV_APP_CREATE_BOOTPROJECT, &app::AppSrvCreateBootproject, false},
    {SRV_APP_RETAIN_BACKUP, &app::AppSrvRetainBackup, false},
    {SRV_APP_RETAIN_RESTORE, &app::AppSrvRetainRestore, false},
    {SRV_APP_STATE_LIST, &app::AppSrvGetStateList, false},
    {SRV_APP_APPLICATION_INFO, &app::AppSrvGetInfo, false},
    {SRV_APP_PROJECT_INFO, &app::AppSrvGetInfo, false},
};

constexpr bool IdsUnique() {
    for (size_t i = 0; i < std::size(kServices); ++i) {
        for (size_t j = i + 1; j < std::size(kServices); ++j) {
            if (kServices[i].usServiceId == kServices[j].usServiceId) return false;
        }
    }
    return true;
}
static_assert(IdsUnique(), "one routine per service id");

}  // namespace

namespace app {

const ServiceEntry* FindService(RTS_UI16 usServiceId) {
    for (const ServiceEntry& entry : kServices) {
        if (entry.usServiceId == usServiceId) return &entry;
    }
    return nullptr;
}

}  // namespace app
