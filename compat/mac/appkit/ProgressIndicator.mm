// The progress indicators of the main interface file show as on a Mac. The
// interface file's "displayed when stopped" is read by GNUstep the other way
// round (a bar marked to stay in view vanishes once stopped, and one marked to
// vanish stays), so once the file is loaded each bar it made is set the other
// way again, to what the file says.
#import <Cocoa/Cocoa.h>

@interface DaxoInterfaceFileReading : NSObject
@end

namespace {

void CorrectProgressIndicators(NSView* view) {
    if ([view isKindOfClass:[NSProgressIndicator class]]) {
        NSProgressIndicator* bar = (NSProgressIndicator*)view;
        [bar setDisplayedWhenStopped:[bar isDisplayedWhenStopped] ? NO : YES];
    }
    NSArray* subviews = [view subviews];
    for (NSUInteger i = 0; i < [subviews count]; ++i) CorrectProgressIndicators([subviews objectAtIndex:i]);
}

DaxoInterfaceFileReading* reading = nil;

}  // namespace

@implementation DaxoInterfaceFileReading
// The main interface file has been loaded when the application is about to finish launching.
- (void)mainInterfaceLoaded:(NSNotification*)notification {
    (void)notification;
    [[NSNotificationCenter defaultCenter] removeObserver:self];
    NSArray* windows = [NSApp windows];
    for (NSUInteger i = 0; i < [windows count]; ++i)
        CorrectProgressIndicators([[[windows objectAtIndex:i] contentView] superview]);
}
@end

void DaxoReadInterfaceFilesAsOnAMac() {
    if (reading != nil) return;
    reading = [[DaxoInterfaceFileReading alloc] init];
    [[NSNotificationCenter defaultCenter] addObserver:reading
                                             selector:@selector(mainInterfaceLoaded:)
                                                 name:NSApplicationWillFinishLaunchingNotification
                                               object:nil];
}
