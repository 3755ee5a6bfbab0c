// The fake's registration in a test program: the variable-access component is linked in.
#include "FakeSymbols.h"

#include "RazAraZodAvivarItf.h"

namespace velmora::test {

void FakeRegisterCall(FakeRegistration registration, iecvaraccregisterinstance_struct* p) {
    switch (registration) {
        case FakeRegistration::Table18: iecvaraccregisterinstance(p); break;
        case FakeRegistration::Table22: iecvaraccregisterinstance2(p); break;
        case FakeRegistration::Table24: iecvaraccregisterinstance3(p); break;
        case FakeRegistration::Base: iecvaraccregisterinstancebase(p); break;
    }
}

void FakeUnregisterCall(iecvaraccunregisterinstance_struct* p) { iecvaraccunregisterinstance(p); }

void FakeInvalidateCall(iecvaraccinvalidatenode_struct* p) { iecvaraccinvalidatenode(p); }

}  // namespace velmora::test
