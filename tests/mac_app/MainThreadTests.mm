// The AppKit stand-in refuses, as a Mac does, a window made or an alert run off
// the main thread: the call raises, and the program ends with the exception
// uncaught on its worker.
#import <Cocoa/Cocoa.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

// One call of the interface, made on a thread of its own.
@interface DaxoOffMainCall : NSObject {
@public
    BOOL runAlert;  // NO: make a window
}
- (void)call;
@end

@implementation DaxoOffMainCall

- (void)call {
    NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
    if (runAlert) {
        NSAlert* alert = [[[NSAlert alloc] init] autorelease];
        [alert setMessageText:@"Off the main thread"];
        [alert runModal];
    } else {
        [[[NSWindow alloc] initWithContentRect:NSMakeRect(0, 0, 50, 50)
                                     styleMask:NSTitledWindowMask
                                       backing:NSBackingStoreBuffered
                                         defer:NO] release];
    }
    [pool release];
}

@end

namespace {

// Makes the call on a worker and waits for it a while: a call let through
// returns, or (an alert) waits for an answer that never comes.
void CallOffTheMainThread(BOOL runAlert) {
    NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
    DaxoOffMainCall* call = [[[DaxoOffMainCall alloc] init] autorelease];
    call->runAlert = runAlert;
    NSThread* thread = [[[NSThread alloc] initWithTarget:call selector:@selector(call) object:nil] autorelease];
    [thread start];
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (![thread isFinished] && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    [pool release];
}

TEST(MainThreadTest, WindowsAndAlertsOffTheMainThreadRaise) {
    struct Case {
        BOOL runAlert;
        const char* raised;
    };
    const Case cases[] = {
        {NO, "Uncaught exception NSInternalInconsistencyException, reason: NSWindow should only be instantiated on "
             "the main thread!"},
        {YES, "Uncaught exception NSInternalInconsistencyException, reason: -\\[NSAlert runModal\\] may only be "
              "invoked from the main thread\\."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.runAlert ? "alert" : "window");
        EXPECT_DEATH(CallOffTheMainThread(c.runAlert), c.raised);
    }
}

}  // namespace
