// Off the Mac the backend runs over the system's hidraw devices or, when
// DAXO_VIRTUAL_TAVRIN is set, over the virtual HID bus, which holds no device
// unless one is plugged in: DAXO_VIRTUAL_TAVRIN plugs in a virtual Tavrin at
// launch, shaped by the command line's --sim-* options. In the test build,
// DAXO_TEST_CONTROL opens the control channel the window's tests drive the
// program through; a channel asked for and not opened ends the program.
#import <Cocoa/Cocoa.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#if DAXO_TEST_CONTROL_CHANNEL
#include "app/mac/ControlChannel.h"
#endif
#include "app/linux/LinuxLook.h"
#include "app/mac/HidBusChoice.h"
#include "app/mac/Launch.h"
#include "core/config/ConfigReader.h"
#include "sim/SimOptions.h"
#include "sim/TavrinStarter.h"
#include "sim/hidbus/HidBusTavrin.h"

namespace {

// The device's ids come from the document the program itself reads; when that
// cannot be read, from as much of it as was read.
UpdaterSettings BundleSettings() {
    NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
    NSString* path = [[[NSBundle mainBundle] resourcePath] stringByAppendingString:@"/UpdaterInfo.xml"];
    const std::string file = path != nil ? [path UTF8String] : "";
    [pool release];
    UpdaterSettings settings;
    std::vector<char> bytes;
    NullLog quiet;
    if (ReadConfigFile(file, bytes)) (void)ReadUpdaterInfo(bytes.data(), bytes.size(), settings, quiet);
    return settings;
}

}  // namespace

bool PrepareLaunch(int& status) {
    status = 0;
    DaxoReadInterfaceFilesAsOnAMac();
    LookLikeALinuxProgram();
    const char* text = std::getenv("DAXO_VIRTUAL_TAVRIN");
    TavrinRequest request;
    request.serials = {"TAV-VIRTUAL"};
    std::string error;
    if (text != nullptr && !ParseSimOptionText(text, request.sim, error)) {
        std::fprintf(stderr, "DaxoUpdater: DAXO_VIRTUAL_TAVRIN=\"%s\" is not understood: %s\n", text, error.c_str());
        status = 2;
        return false;
    }
    ChooseHidBus(text);
#if DAXO_TEST_CONTROL_CHANNEL
    const char* control = std::getenv("DAXO_TEST_CONTROL");
    if (control != nullptr && !StartControlChannel(control)) {
        status = 2;
        return false;
    }
#endif
    if (text == nullptr || request.sim.absent) return true;

    std::vector<TavrinPlan> plans;
    if (PlanTavrins(BundleSettings(), request, plans) != TavrinStart::Planned) {
        std::fprintf(stderr, "DaxoUpdater: DAXO_VIRTUAL_TAVRIN: the configuration's sections reach past the "
                             "24-bit flash addresses; no virtual Tavrin is plugged in\n");
        status = 2;
        return false;
    }
    vhid::DeviceDescription desc;
    desc.vendorId = plans[0].vendorId;
    desc.productId = plans[0].productId;
    desc.serial = plans[0].serial;
    // Plugged in for the life of the process, as a device on the desk is.
    new sim::HidBusTavrin(desc, plans[0].config);
    return true;
}
