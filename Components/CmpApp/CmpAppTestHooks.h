// Seams for the tests of CmpApp and of the components that call into application code.
#pragma once

struct ApplicationRecord;

namespace app::testing {

// Called by an exit right after it withdrew the application's code from calls from outside the
// task cycles, before it waits for the calls counted before; null removes it.
void SetExitSeam(void (*pfSeam)(ApplicationRecord* pApp));

}  // namespace app::testing
