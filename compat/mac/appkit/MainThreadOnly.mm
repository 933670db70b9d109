// AppKit on a Mac raises when a window is made, or an alert run, off the main
// thread; GNUstep goes ahead. Here both raise as there, so that a worker that
// reaches for the window fails the program here, not for a user on a Mac.
#import <Cocoa/Cocoa.h>

#include <objc/runtime.h>

#include <cstdio>
#include <cstdlib>

namespace {

using WindowInit = id (*)(id, SEL, NSRect, NSUInteger, NSBackingStoreType, BOOL);
using ScreenWindowInit = id (*)(id, SEL, NSRect, NSUInteger, NSBackingStoreType, BOOL, NSScreen*);
using AlertRun = NSInteger (*)(id, SEL);

WindowInit originalWindowInit = nullptr;
ScreenWindowInit originalScreenWindowInit = nullptr;
AlertRun originalAlertRun = nullptr;

// Function pointers of other types pass through the generic one.
template <class Function>
IMP AsImp(Function function) {
    return reinterpret_cast<IMP>(reinterpret_cast<void (*)()>(function));
}

template <class Function>
Function FromImp(IMP imp) {
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(imp));
}

void RequireMainThread(NSString* reason) {
    if (![NSThread isMainThread]) [NSException raise:NSInternalInconsistencyException format:@"%@", reason];
}

NSString* const kWindowOffMain = @"NSWindow should only be instantiated on the main thread!";

id MainThreadWindowInit(id self, SEL command, NSRect frame, NSUInteger style, NSBackingStoreType backing, BOOL defer) {
    RequireMainThread(kWindowOffMain);
    return originalWindowInit(self, command, frame, style, backing, defer);
}

id MainThreadScreenWindowInit(id self, SEL command, NSRect frame, NSUInteger style, NSBackingStoreType backing,
                              BOOL defer, NSScreen* screen) {
    RequireMainThread(kWindowOffMain);
    return originalScreenWindowInit(self, command, frame, style, backing, defer, screen);
}

NSInteger MainThreadAlertRun(id self, SEL command) {
    RequireMainThread(@"-[NSAlert runModal] may only be invoked from the main thread.");
    return originalAlertRun(self, command);
}

// The method `selector` of the class named `name` runs `replacement`; returns what it ran before.
IMP Replace(const char* name, SEL selector, IMP replacement) {
    Class target = objc_getClass(name);
    Method method = target != Nil ? class_getInstanceMethod(target, selector) : nullptr;
    return method != nullptr ? method_setImplementation(method, replacement) : nullptr;
}

}  // namespace

@interface DaxoMainThreadOnly : NSObject
@end

@implementation DaxoMainThreadOnly

// Before main: both of NSWindow's initializers that make a window (GNUstep's
// first does not pass through the second) and NSAlert's modal run.
+ (void)load {
    originalWindowInit = FromImp<WindowInit>(
        Replace("NSWindow", @selector(initWithContentRect:styleMask:backing:defer:), AsImp(&MainThreadWindowInit)));
    originalScreenWindowInit = FromImp<ScreenWindowInit>(Replace(
        "NSWindow", @selector(initWithContentRect:styleMask:backing:defer:screen:), AsImp(&MainThreadScreenWindowInit)));
    originalAlertRun = FromImp<AlertRun>(Replace("NSAlert", @selector(runModal), AsImp(&MainThreadAlertRun)));
    if (originalWindowInit == nullptr || originalScreenWindowInit == nullptr || originalAlertRun == nullptr) {
        std::fprintf(stderr, "DaxoMainThreadOnly: NSWindow or NSAlert lacks the method it guards\n");
        std::abort();
    }
}

@end
