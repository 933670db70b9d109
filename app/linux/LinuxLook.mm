// GNUstep looks like the NeXT desktop by default: the menu floats as a window of
// its own and the application has an icon window beside it, both foreign to a
// Linux desktop, where a window manager shows them as stray windows. The menu
// goes into the window (NSWindows95InterfaceStyle), the icon window is not shown
// (GSSuppressAppIcon), and the tile it held, the run's gauge, moves into the
// main window, which is widened for it.
#import <Cocoa/Cocoa.h>

#include "app/linux/LinuxLook.h"

namespace {

const CGFloat kTileSize = 64.0;  // as the icon window's
const CGFloat kMargin = 20.0;    // the window's own, right of the Browse button

}  // namespace

@interface DaxoLinuxLook : NSObject
+ (void)windowsLoaded:(NSNotification*)notification;
@end

@implementation DaxoLinuxLook

// The main interface file is loaded; the application delegate has not yet laid
// out its gauge, whose size it takes from the tile's.
+ (void)windowsLoaded:(NSNotification*)notification {
    (void)notification;
    if (![[NSUserDefaults standardUserDefaults] boolForKey:@"GSSuppressAppIcon"]) return;
    id delegate = [NSApp delegate];
    NSWindow* window = [delegate respondsToSelector:@selector(window)] ? [delegate window] : nil;
    NSView* content = [window contentView];
    if (content == nil) return;

    // Wider by the tile and a margin; the bar and the log, which run the window's
    // width, run the new width; the rest stays where the interface file put it.
    // The tile goes right of the old right margin, top-aligned with the first row.
    const NSRect before = [content bounds];
    const CGFloat added = kTileSize + kMargin;
    [content setAutoresizesSubviews:NO];
    NSRect frame = [window frame];
    frame.size.width += added;
    [window setFrame:frame display:NO];
    [content setAutoresizesSubviews:YES];
    CGFloat top = 0.0;
    NSEnumerator* views = [[content subviews] objectEnumerator];
    for (NSView* view = [views nextObject]; view != nil; view = [views nextObject]) {
        const NSRect f = [view frame];
        top = MAX(top, NSMaxY(f));
        if (NSMinX(f) == kMargin && NSMaxX(f) == NSMaxX(before) - kMargin)
            [view setFrameSize:NSMakeSize(f.size.width + added, f.size.height)];
    }
    NSView* host = [[NSView alloc] initWithFrame:NSMakeRect(NSMaxX(before), top - kTileSize, kTileSize, kTileSize)];
    [host setAutoresizingMask:NSViewMinXMargin | NSViewMinYMargin];
    [content addSubview:host];
    DaxoShowDockTileInView(host);
    [host release];
}

@end

void LookLikeALinuxProgram(void) {
    NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
    [[NSUserDefaults standardUserDefaults]
        registerDefaults:[NSDictionary dictionaryWithObjectsAndKeys:@"NSWindows95InterfaceStyle",
                                                                    @"NSMenuInterfaceStyle", @"YES",
                                                                    @"GSSuppressAppIcon", nil]];
    [[NSNotificationCenter defaultCenter] addObserver:[DaxoLinuxLook class]
                                             selector:@selector(windowsLoaded:)
                                                 name:NSApplicationWillFinishLaunchingNotification
                                               object:nil];
    [pool release];
}
