#import <Foundation/Foundation.h>

#include "power/RunHold.h"

// User initiated: App Nap leaves the process alone meanwhile; idle system sleep
// disabled: the Mac does not fall asleep under the run.
RunHold::RunHold(const char* program, const std::string& deviceName, const Notice& notice) {
    (void)program;  // the activity is always granted: nothing to tell
    (void)notice;
    NSString* reason = [NSString stringWithFormat:@"Writing firmware to a %@",
                                                  [NSString stringWithUTF8String:deviceName.c_str()]];
    id<NSObject> activity = [[NSProcessInfo processInfo]
        beginActivityWithOptions:NSActivityUserInitiated | NSActivityIdleSystemSleepDisabled
                          reason:reason];
    m_activity = CFBridgingRetain(activity);
}

RunHold::~RunHold() {
    if (m_activity == nullptr) return;
    id<NSObject> activity = CFBridgingRelease(m_activity);
    [[NSProcessInfo processInfo] endActivity:activity];
}

bool RunHold::held() const { return m_activity != nullptr; }
