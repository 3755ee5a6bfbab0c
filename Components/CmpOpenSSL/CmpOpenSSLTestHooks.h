// Seams for the tests of CmpOpenSSL.
#pragma once

#include "CmpStd.h"

namespace cmpopenssl::testing {

// Stands in for queueing a Diffie-Hellman generation job (which takes long for 2048 bits);
// null restores the job.
using DhStarter = RTS_RESULT (*)(RTS_UI32 primeBits);
void SetDhStarter(DhStarter starter);

// The certificate worker's job bodies running now.
int JobsRunning();

// Called by a job body once it counts as running, before its work; null: none (the runtime).
void SetJobBodySeam(void (*pfSeam)());
// How long the store's exit waits for running job bodies; 0 restores the 30 s.
void SetJobsIdleWaitMs(RTS_UI32 ulMs);

// Called by a context's creation from a certificate handle once it has taken the certificate
// from the handle, before it goes on with it; null: none.
void SetCertificateTakenSeam(void (*pfSeam)(RTS_HANDLE hCert));

// Called by a TLS socket's accept once the listener's use has ended, before the connection is
// made; null: none.
void SetAcceptedSeam(void (*pfSeam)(RTS_HANDLE hListener));

}  // namespace cmpopenssl::testing
