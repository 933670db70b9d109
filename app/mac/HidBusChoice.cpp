#include "app/mac/HidBusChoice.h"

#include <errno.h>

#include <cstdio>

#include "compat/mac/HidrawBus.h"
#include "compat/mac/VirtualHidBus.h"

namespace {

// The manager's "not found" would mislead: say what is wrong and how to mend it.
void TellRefused(const hidrawbus::RefusedNode& refused) {
    std::fprintf(stderr, "%s: %s: the device %04x:%04x is there, but this user may not open it: %s\n",
                 program_invocation_short_name, refused.node.c_str(), refused.vendorId, refused.productId,
                 DAXO_UDEV_ADVICE);
    std::fflush(stderr);
}

}  // namespace

void ChooseHidBus(const char* virtualTavrin) {
    if (virtualTavrin != nullptr)
        vhid::Use();
    else
        hidrawbus::Use(TellRefused);
}
