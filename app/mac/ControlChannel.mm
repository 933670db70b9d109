#import "app/mac/ControlChannel.h"

#import <Cocoa/Cocoa.h>

#import "AppDelegate.h"
#import "SpeedometerView.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/mac/ChannelSocket.h"
#include "compat/mac/VirtualHidBus.h"

// Runs one command on the interface thread. Queries wait for their answer; a
// command that may open or end a modal loop (a button, a menu item, an alert's
// or the panel's button) is queued and answered at once, so later queries run
// inside that loop. Each client is served on a thread of its own, so one that
// says nothing holds up no other.
@interface DaxoControlChannel : NSObject {
    int listener;
}
- (id)initWithSocket:(int)fd;
- (void)serve;
@end

namespace {

// Longer lines are no command of ours; they are refused, not collected.
constexpr size_t kLongestLine = 4096;

// The reply to the query being carried out: set on the interface thread for the
// length of one query.
NSMutableString* reply = nil;

// How many status lines the log held when an alert last became the key window:
// what the user had read when it opened. -1 before any alert.
long linesWhenAlertOpened = -1;

NSArray* AllModes() {
    return [NSArray arrayWithObjects:NSDefaultRunLoopMode, NSModalPanelRunLoopMode, NSEventTrackingRunLoopMode, nil];
}

// One line per value: newlines inside a value are shown as "\n".
NSString* OneLine(NSString* text) {
    if (text == nil) return @"";
    return [[text stringByReplacingOccurrencesOfString:@"\\" withString:@"\\\\"]
        stringByReplacingOccurrencesOfString:@"\n"
                                  withString:@"\\n"];
}

id Outlet(NSString* name) {
    return [[NSApp delegate] valueForKey:name];
}

NSBrowser* FindBrowser(NSView* view) {
    if ([view isKindOfClass:[NSBrowser class]]) return (NSBrowser*)view;
    NSArray* subviews = [view subviews];
    for (NSUInteger i = 0; i < [subviews count]; ++i)
        if (NSBrowser* found = FindBrowser([subviews objectAtIndex:i])) return found;
    return nil;
}

void CollectControls(NSView* view, NSMutableArray* texts, NSMutableArray* buttons) {
    NSArray* subviews = [view subviews];
    for (NSUInteger i = 0; i < [subviews count]; ++i) {
        NSView* sub = [subviews objectAtIndex:i];
        if ([sub isKindOfClass:[NSButton class]])
            [buttons addObject:sub];
        else if ([sub isKindOfClass:[NSTextField class]])
            [texts addObject:sub];
        CollectControls(sub, texts, buttons);
    }
}

NSButton* ButtonTitled(NSWindow* window, NSString* title) {
    NSMutableArray* texts = [NSMutableArray array];
    NSMutableArray* buttons = [NSMutableArray array];
    CollectControls([window contentView], texts, buttons);
    for (NSUInteger i = 0; i < [buttons count]; ++i)
        if ([[[buttons objectAtIndex:i] title] isEqualToString:title]) return [buttons objectAtIndex:i];
    return nil;
}

BOOL WritePNG(NSView* view, NSString* path) {
    if (view == nil) return NO;
    NSBitmapImageRep* rep = [view bitmapImageRepForCachingDisplayInRect:[view bounds]];
    [view cacheDisplayInRect:[view bounds] toBitmapImageRep:rep];
    NSData* png = [rep representationUsingType:NSPNGFileType properties:[NSDictionary dictionary]];
    return [png writeToFile:path atomically:YES];
}

// A modal loop ends once the next event comes: a click by hand comes with its
// own, a click performed here does not, so one is posted.
void WakeModalLoop() {
    [NSApp postEvent:[NSEvent otherEventWithType:NSApplicationDefined
                                        location:NSMakePoint(0, 0)
                                   modifierFlags:0
                                       timestamp:0
                                    windowNumber:0
                                         context:nil
                                         subtype:0
                                           data1:0
                                           data2:0]
             atStart:NO];
}

NSString* ModalKind() {
    NSWindow* modal = [NSApp modalWindow];
    if (modal == nil) return @"none";
    if ([modal isKindOfClass:[NSOpenPanel class]]) return @"panel";
    return @"alert";
}

}  // namespace

@implementation DaxoControlChannel

- (id)initWithSocket:(int)fd {
    self = [super init];
    if (self != nil) listener = fd;
    return self;
}

- (void)add:(NSString*)key value:(NSString*)value {
    [reply appendFormat:@"%@=%@\n", key, OneLine(value)];
}

- (void)addFlag:(NSString*)key control:(NSControl*)control {
    [self add:key value:[control isEnabled] ? @"1" : @"0"];
}

// --- on the interface thread

- (void)state {
    NSWindow* main = Outlet(@"mainWindow");
    [self add:@"title" value:[main title]];
    [self add:@"visible" value:[main isVisible] ? @"1" : @"0"];
    [self addFlag:@"browse" control:Outlet(@"browseBtn")];
    [self addFlag:@"connect" control:Outlet(@"connectBtn")];
    [self addFlag:@"update" control:Outlet(@"updateBtn")];
    [self add:@"time" value:[Outlet(@"timeText") stringValue]];
    [self add:@"path" value:[Outlet(@"binFileText") stringValue]];
    NSProgressIndicator* bar = Outlet(@"progressBar");
    [self add:@"progress" value:[NSString stringWithFormat:@"%.4f", [bar doubleValue]]];
    [self add:@"progressRange" value:[NSString stringWithFormat:@"%g-%g", [bar minValue], [bar maxValue]]];
    [self add:@"barWhenStopped" value:[bar isDisplayedWhenStopped] ? @"1" : @"0"];
    [self add:@"badge" value:[[NSApp dockTile] badgeLabel]];
    NSView* gauge = Outlet(@"speedometerView");
    [self add:@"gauge" value:[NSString stringWithFormat:@"%.4f", [[gauge valueForKey:@"speed"] doubleValue]]];
    [self add:@"tileContent" value:[[NSApp dockTile] contentView] == gauge && gauge != nil ? @"gauge" : @"none"];
    // Where a user sees the tile: in the icon window, or within the main window's content.
    NSView* tile = DaxoDockTileOwnView();
    NSWindow* tileWindow = [tile isHiddenOrHasHiddenAncestor] ? nil : [tile window];
    NSString* where = @"none";
    if (tileWindow != nil && tileWindow == [NSApp iconWindow])
        where = @"icon";
    else if (tileWindow != nil && tileWindow == main &&
             NSContainsRect([[main contentView] bounds], [tile convertRect:[tile bounds] toView:[main contentView]]))
        where = @"window";
    [self add:@"tile" value:[tileWindow isVisible] ? where : @"none"];
    [self add:@"timer" value:[Outlet(@"timer") isValid] ? @"1" : @"0"];
    [self add:@"log" value:[NSString stringWithFormat:@"%lu", (unsigned long)[Outlet(@"msgTextArray") count]]];
    [self add:@"rows" value:[NSString stringWithFormat:@"%ld", (long)[Outlet(@"msgTableView") numberOfRows]]];
    // Whether the log could scroll sideways: a horizontal scroller, or lines wider than its visible part.
    NSTableView* table = Outlet(@"msgTableView");
    NSScrollView* scroll = [table enclosingScrollView];
    const bool sideways = [scroll hasHorizontalScroller] ||
                          NSWidth([table frame]) > NSWidth([[scroll contentView] bounds]) + 0.5;
    [self add:@"logSideways" value:sideways ? @"1" : @"0"];
    // Where the window shows the run's live values (the time, the bar), as
    // WxH+X+Y from the content's top left: what differs from one run's
    // picture to the next.
    NSView* content = [main contentView];
    NSMutableArray* frames = [NSMutableArray array];
    NSView* live[] = {Outlet(@"timeText"), bar};
    for (NSView* view : live) {
        const NSRect r = [view convertRect:[view bounds] toView:content];
        const CGFloat top = [content isFlipped] ? NSMinY(r) : NSHeight([content bounds]) - NSMaxY(r);
        [frames addObject:[NSString stringWithFormat:@"%.0fx%.0f+%.0f+%.0f", NSWidth(r), NSHeight(r), NSMinX(r), top]];
    }
    [self add:@"liveFrames" value:[frames componentsJoinedByString:@" "]];
    [self add:@"contentSize" value:[NSString stringWithFormat:@"%.0fx%.0f", NSWidth([content bounds]),
                                                                             NSHeight([content bounds])]];
    [self add:@"modal" value:ModalKind()];
    [self add:@"logAtAlert" value:[NSString stringWithFormat:@"%ld", linesWhenAlertOpened]];
}

// What the open panel lists in its last column: the names it offers.
- (void)panel {
    NSWindow* modal = [NSApp modalWindow];
    NSBrowser* browser = [modal isKindOfClass:[NSOpenPanel class]] ? FindBrowser([modal contentView]) : nil;
    if (browser == nil) {
        [reply appendString:@"none\n"];
        return;
    }
    NSMatrix* column = [browser matrixInColumn:[browser lastColumn]];
    for (NSInteger row = 0; row < [column numberOfRows]; ++row)
        [self add:@"entry" value:[[column cellAtRow:row column:0] stringValue]];
}

- (void)log {
    NSArray* lines = Outlet(@"msgTextArray");
    for (NSUInteger i = 0; i < [lines count]; ++i) [reply appendFormat:@"%@\n", OneLine([lines objectAtIndex:i])];
}

// The alert's texts and its buttons (GNUstep shows the icon as a borderless button).
- (void)alert {
    NSWindow* modal = [NSApp modalWindow];
    if (modal == nil || [modal isKindOfClass:[NSOpenPanel class]]) {
        [reply appendString:@"none\n"];
        return;
    }
    NSMutableArray* texts = [NSMutableArray array];
    NSMutableArray* buttons = [NSMutableArray array];
    CollectControls([modal contentView], texts, buttons);
    for (NSUInteger i = 0; i < [texts count]; ++i) [self add:@"text" value:[[texts objectAtIndex:i] stringValue]];
    for (NSUInteger i = 0; i < [buttons count]; ++i) {
        NSButton* button = [buttons objectAtIndex:i];
        if (![button isHidden] && [button isBordered]) [self add:@"button" value:[button title]];
    }
}

// The alert's one button, pressed as a user presses it.
- (void)answer {
    NSWindow* modal = [NSApp modalWindow];
    if (modal == nil || [modal isKindOfClass:[NSOpenPanel class]]) return;
    NSMutableArray* texts = [NSMutableArray array];
    NSMutableArray* buttons = [NSMutableArray array];
    CollectControls([modal contentView], texts, buttons);
    for (NSUInteger i = 0; i < [buttons count]; ++i) {
        NSButton* button = [buttons objectAtIndex:i];
        if (![button isHidden] && [button isBordered]) {
            [button performClick:nil];
            WakeModalLoop();
            return;
        }
    }
}

- (void)press:(NSString*)name {
    [(NSButton*)Outlet(name) performClick:nil];
}

// The menu item whose action is `action` (e.g. terminate:), picked as a user picks it.
- (void)menu:(NSString*)action {
    NSMenu* top = [NSApp mainMenu];
    const SEL wanted = NSSelectorFromString(action);
    for (NSInteger i = 0; i < [top numberOfItems]; ++i) {
        NSMenu* sub = [[top itemAtIndex:i] submenu];
        for (NSInteger j = 0; j < [sub numberOfItems]; ++j) {
            if ([[sub itemAtIndex:j] action] == wanted) {
                [sub performActionForItemAtIndex:j];
                return;
            }
        }
    }
}

- (void)closeWindow {
    [(NSWindow*)Outlet(@"mainWindow") performClose:nil];
}

// The open panel's Cancel button. (A file is chosen by typing its name into the
// panel, as a user does; the tests type through the X server.)
- (void)cancelPanel {
    NSWindow* modal = [NSApp modalWindow];
    if ([modal isKindOfClass:[NSOpenPanel class]]) {
        [ButtonTitled(modal, @"Cancel") performClick:nil];
        WakeModalLoop();
    }
}

// Stands for the clock having run on: the run started `seconds` ago, and the
// timer ticks now. Only while a run is under way: a run that has ended is ended
// by the timer itself, whose alert must not open inside this query.
- (void)elapsed:(NSString*)seconds {
    NSTimer* timer = Outlet(@"timer");
    if (![timer isValid]) {
        [reply appendString:@"no run\n"];
        return;
    }
    [[NSApp delegate] setValue:[NSDate dateWithTimeIntervalSinceNow:-[seconds doubleValue]] forKey:@"startDate"];
    if (![(AppDelegate*)[NSApp delegate] showRunProgress]) {
        [reply appendString:@"no run\n"];
        return;
    }
    [self add:@"time" value:[Outlet(@"timeText") stringValue]];
}

- (void)snapshot:(NSArray*)args {
    if ([args count] < 2 || [[args objectAtIndex:1] length] == 0 ||
        ([args count] > 2 && [[args objectAtIndex:2] doubleValue] < 1.0)) {
        [reply appendString:@"error: snapshot window|dock|gauge PATH [SIZE]\n"];
        return;
    }
    NSString* what = [args objectAtIndex:0];
    NSString* path = [args objectAtIndex:1];
    NSView* view = nil;
    if ([what isEqualToString:@"window"])
        view = [(NSWindow*)Outlet(@"mainWindow") contentView];
    else if ([what isEqualToString:@"dock"])
        view = DaxoDockTileOwnView();
    else if ([what isEqualToString:@"gauge"])
        view = Outlet(@"speedometerView");
    if ([args count] > 2 && view != nil) {
        // The gauge as it is now, drawn at a size of its own in a window of its own.
        const CGFloat size = [[args objectAtIndex:2] doubleValue];
        NSWindow* window = [[NSWindow alloc] initWithContentRect:NSMakeRect(0, 0, size, size)
                                                       styleMask:NSBorderlessWindowMask
                                                         backing:NSBackingStoreBuffered
                                                           defer:NO];
        [window setBackgroundColor:[NSColor whiteColor]];
        SpeedometerView* large = [[SpeedometerView alloc] initWithFrame:NSMakeRect(0, 0, size, size)];
        // At SPEED when given: the same picture from one run to the next.
        [large setSpeed:[args count] > 3 ? [[args objectAtIndex:3] floatValue] : [(SpeedometerView*)view speed]];
        [[window contentView] addSubview:large];
        [window orderFront:nil];
        [large display];
        [reply appendString:WritePNG(large, path) ? @"ok\n" : @"failed\n"];
        [window orderOut:nil];
        [large release];
        [window release];
        return;
    }
    [reply appendString:WritePNG(view, path) ? @"ok\n" : @"failed\n"];
}

// The tile as the user sees it now: read back from what its window holds, not
// drawn anew, so a tile the program has not redrawn shows as it was last drawn.
- (void)shown:(NSString*)path {
    NSView* tile = DaxoDockTileOwnView();
    if ([path length] == 0 || [tile window] == nil) {
        [reply appendString:@"error: shown PATH (the tile in a window)\n"];
        return;
    }
    [tile lockFocus];
    NSBitmapImageRep* rep = [[[NSBitmapImageRep alloc] initWithFocusedViewRect:[tile bounds]] autorelease];
    [tile unlockFocus];
    NSData* png = [rep representationUsingType:NSPNGFileType properties:[NSDictionary dictionary]];
    [reply appendString:[png writeToFile:path atomically:YES] ? @"ok\n" : @"failed\n"];
}

- (void)stall:(NSString*)ms {
    [NSThread sleepForTimeInterval:[ms doubleValue] / 1000.0];
    [reply appendString:@"ok\n"];
}

- (void)windowBecameKey:(NSNotification*)notification {
    NSWindow* window = [notification object];
    if ([window isKindOfClass:[NSPanel class]] && ![window isKindOfClass:[NSOpenPanel class]] &&
        window != Outlet(@"mainWindow"))
        linesWhenAlertOpened = static_cast<long>([Outlet(@"msgTextArray") count]);
}

// words: the verb, the rest of the line, and the string the reply goes to.
- (void)perform:(NSArray*)words {
    NSString* verb = [words objectAtIndex:0];
    NSString* rest = [words objectAtIndex:1];
    reply = [words objectAtIndex:2];
    if ([verb isEqualToString:@"state"])
        [self state];
    else if ([verb isEqualToString:@"log"])
        [self log];
    else if ([verb isEqualToString:@"alert"])
        [self alert];
    else if ([verb isEqualToString:@"panel"])
        [self panel];
    else if ([verb isEqualToString:@"snapshot"])
        [self snapshot:[rest componentsSeparatedByString:@" "]];
    else if ([verb isEqualToString:@"slow-close"]) {
        // From now on each device closes this much later than asked: a worker
        // that is slow to let go of its device while the window moves on.
        vhid::SetCloseDelay(std::chrono::milliseconds([rest intValue]));
        [reply appendString:@"ok\n"];
    } else if ([verb isEqualToString:@"shown"])
        [self shown:rest];
    else if ([verb isEqualToString:@"elapsed"])
        [self elapsed:rest];
    else if ([verb isEqualToString:@"stall"])
        // The interface thread busy elsewhere for a while: the worker's queued
        // work waits for it.
        [self stall:rest];
    else if ([verb isEqualToString:@"ping"])
        // The gauge is made as launching finishes: "ok" once the start-up has run in full.
        [reply appendString:Outlet(@"speedometerView") != nil ? @"ok\n" : @"starting\n"];
    else
        [reply appendFormat:@"error: unknown command %@\n", OneLine(verb)];
    reply = nil;
}

// A command that acts as the user does runs from a timer of the run loop, as an
// event's action would: GNUstep serves no further performed selector while one
// runs, so an action that opens a modal loop from one would leave the channel
// unanswered. Window controls act in the default mode; the alert's and the
// panel's buttons in the modal panel's.
- (void)schedule:(NSArray*)command {
    const SEL action = NSSelectorFromString([command objectAtIndex:0]);
    const BOOL modal = action == @selector(answer) || action == @selector(cancelPanel);
    NSString* mode = NSDefaultRunLoopMode;
    if (modal) mode = NSModalPanelRunLoopMode;
    [self performSelector:action
               withObject:[command objectAtIndex:1]
               afterDelay:0.0
                  inModes:[NSArray arrayWithObject:mode]];
}

// --- on the channel's thread

- (NSString*)handle:(NSString*)line {
    if (line == nil) return @"error: not UTF-8\n";
    NSRange space = [line rangeOfString:@" "];
    NSString* verb = space.location == NSNotFound ? line : [line substringToIndex:space.location];
    NSString* rest = space.location == NSNotFound ? @"" : [line substringFromIndex:space.location + 1];
    SEL queued = NULL;
    id argument = rest;
    if ([verb isEqualToString:@"press"]) {
        if (![[NSArray arrayWithObjects:@"browse", @"connect", @"update", nil] containsObject:rest])
            return [NSString stringWithFormat:@"error: no button %@\n", OneLine(rest)];
        queued = @selector(press:);
        argument = [rest stringByAppendingString:@"Btn"];
    } else if ([verb isEqualToString:@"menu"]) {
        queued = @selector(menu:);
    } else if ([verb isEqualToString:@"close"]) {
        queued = @selector(closeWindow);
    } else if ([verb isEqualToString:@"answer"]) {
        queued = @selector(answer);
    } else if ([verb isEqualToString:@"cancel"]) {
        queued = @selector(cancelPanel);
    }
    if (queued != NULL) {
        [self performSelectorOnMainThread:@selector(schedule:)
                               withObject:[NSArray arrayWithObjects:NSStringFromSelector(queued), argument, nil]
                            waitUntilDone:NO
                                    modes:AllModes()];
        return @"queued\n";
    }
    NSMutableString* answer = [NSMutableString string];
    [self performSelectorOnMainThread:@selector(perform:)
                           withObject:[NSArray arrayWithObjects:verb, rest, answer, nil]
                        waitUntilDone:YES
                                modes:AllModes()];
    return answer;
}

- (void)applicationLaunched:(NSNotification*)notification {
    (void)notification;
    [[NSNotificationCenter defaultCenter] removeObserver:self];
    [[NSNotificationCenter defaultCenter] addObserver:self
                                             selector:@selector(windowBecameKey:)
                                                 name:NSWindowDidBecomeKeyNotification
                                               object:nil];
    [NSThread detachNewThreadSelector:@selector(serve) toTarget:self withObject:nil];
}

- (void)serve {
    NSAutoreleasePool* outer = [[NSAutoreleasePool alloc] init];
    for (;;) {
        const int fd = AcceptChannelClient(listener);
        if (fd < 0) break;
        [NSThread detachNewThreadSelector:@selector(serveClient:)
                                 toTarget:self
                               withObject:[NSNumber numberWithInt:fd]];
    }
    std::fprintf(stderr, "DaxoUpdater: the control channel stopped taking clients\n");
    [outer release];
}

- (void)send:(NSString*)answer to:(int)fd {
    const std::string out = std::string([answer UTF8String]) + ".\n";
    for (size_t sent = 0; sent < out.size();) {
        const ssize_t n = write(fd, out.data() + sent, out.size() - sent);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
}

// One client, one line at a time, until it hangs up.
- (void)serveClient:(NSNumber*)client {
    NSAutoreleasePool* outer = [[NSAutoreleasePool alloc] init];
    const int fd = [client intValue];
    FILE* in = fdopen(fd, "r");
    std::string line;
    bool tooLong = false;
    int c;
    while (in != NULL && (c = std::fgetc(in)) != EOF) {
        if (c != '\n') {
            if (line.size() < kLongestLine)
                line.push_back(static_cast<char>(c));
            else
                tooLong = true;
            continue;
        }
        NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
        if (tooLong)
            [self send:@"error: line too long\n" to:fd];
        else
            [self send:[self handle:[NSString stringWithUTF8String:line.c_str()]] to:fd];
        [pool release];
        line.clear();
        tooLong = false;
    }
    if (in != NULL)
        std::fclose(in);
    else
        close(fd);
    [outer release];
}

@end

bool StartControlChannel(const char* path) {
    std::string error;
    const int fd = OpenChannelSocket(path, error);
    if (fd < 0) {
        std::fprintf(stderr, "DaxoUpdater: can't open the control channel: %s\n", error.c_str());
        return false;
    }
    // What the process leaves open as it ends: every device should be closed by then.
    std::atexit([] {
        std::fprintf(stderr, "DaxoUpdater: %zu virtual devices open at the end\n", vhid::OpenDeviceCount());
    });
    // Served once the application has launched: a thread that meets GNUstep's
    // classes while the main thread still sets them up can deadlock with it.
    NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
    DaxoControlChannel* channel = [[DaxoControlChannel alloc] initWithSocket:fd];
    [[NSNotificationCenter defaultCenter] addObserver:channel
                                             selector:@selector(applicationLaunched:)
                                                 name:NSApplicationDidFinishLaunchingNotification
                                               object:nil];
    [pool release];
    return true;
}
