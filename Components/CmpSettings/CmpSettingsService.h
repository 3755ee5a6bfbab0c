// The settings service (service group 6) as the hooks of CmpSettings drive it.
#pragma once

#include "CmpStd.h"

namespace settingsservice {

// The service layer and the user manager, bound by name at the import step.
void Bind(PF_CM_GET_API2 getApi);
// CH_INIT2 and CH_EXIT2: the three events of the service.
void CreateEvents();
void DeleteEvents();
// CH_INIT3 and CH_EXIT3: the access object "Device.Settings".
RTS_RESULT AddAccessObject();
RTS_RESULT RemoveAccessObject();
// CH_INIT_COMM and CH_EXIT_COMM: the listing pool and the handler.
RTS_RESULT Start();
RTS_RESULT Stop();

}  // namespace settingsservice
