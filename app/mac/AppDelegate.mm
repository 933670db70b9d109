#import "AppDelegate.h"
#if defined(__BLOCKS__) && defined(MAC_OS_X_VERSION_MIN_REQUIRED) && MAC_OS_X_VERSION_MIN_REQUIRED >= 110000
#import <UniformTypeIdentifiers/UniformTypeIdentifiers.h>
#endif

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#import "SpeedometerView.h"
#include "app/mac/ElapsedTime.h"
#include "core/config/ConfigReader.h"
#include "core/config/UpdaterSettings.h"
#include "core/engine/Engine.h"
#include "core/image/BinBuffer.h"
#include "core/image/VerifyBin.h"
#include "hid/mac/MacReportLink.h"
#include "power/RunHold.h"

// A message a worker has the interface thread show: the worker waits until it is answered.
@interface DaxoMessageRequest : NSObject {
    NSString* text;
    NSCondition* answered;
    BOOL done;
    BOOL opened;  // interface thread only
}
- (id)initWithText:(NSString*)message;
- (NSString*)text;
// YES the first time only: the message is shown once, however often it is asked for.
- (BOOL)open;
- (void)markAnswered;
- (void)waitUntilAnswered;
@end

@implementation DaxoMessageRequest

- (id)initWithText:(NSString*)message {
    self = [super init];
    if (self != nil) {
        text = [message copy];
        answered = [[NSCondition alloc] init];
    }
    return self;
}

- (void)dealloc {
    [text release];
    [answered release];
    [super dealloc];
}

- (NSString*)text {
    return text;
}

- (BOOL)open {
    if (opened) return NO;
    opened = YES;
    return YES;
}

- (void)markAnswered {
    [answered lock];
    done = YES;
    [answered signal];
    [answered unlock];
}

- (void)waitUntilAnswered {
    [answered lock];
    while (!done) [answered wait];
    [answered unlock];
}

@end

@interface AppDelegate (EngineHostSide)
- (void)showHandshakeAlert:(NSString*)text;
- (void)openMessage:(DaxoMessageRequest*)request;
- (void)enableUpdateButton;
- (void)workerLinesDelivered;
- (std::atomic<bool>&)isUpdatingFlag;
@end

namespace {

NSString* ToNSString(const std::string& text) {
    NSString* s = [NSString stringWithUTF8String:text.c_str()];
    if (s != nil) return s;
    // Not UTF-8: show the bytes rather than lose the line.
    return [[[NSString alloc] initWithBytes:text.data() length:text.size() encoding:NSISOLatin1StringEncoding]
        autorelease];
}

// The modes in which work handed to the interface thread is carried out: also
// while a menu is tracked or a panel is up, so the log keeps up with the worker.
NSArray* InterfaceModes() {
    return [NSArray arrayWithObjects:NSDefaultRunLoopMode, NSModalPanelRunLoopMode, NSEventTrackingRunLoopMode, nil];
}

// One button, headed by `headline`: every alert of the program.
void RunAlert(NSString* headline, NSString* text, NSString* button) {
    NSAlert* alert = [[NSAlert alloc] init];
    [alert setMessageText:headline];
    [alert setInformativeText:text];
    [alert addButtonWithTitle:button];
    [alert runModal];
    [alert release];
}

// The engine's view of the controller. The handshake and the update sequence
// call it on workers of their own; whatever touches the window (lines, the
// enabling of Update, messages) is performed on the interface thread, one
// queue, in the order issued.
class ControllerHost final : public EngineHost {
public:
    ControllerHost(AppDelegate* owner, std::atomic<double>& progress, const bool& verified,
                   NSMutableString* runMessage, NSMutableString* badge)
        : owner_(owner), progress_(progress), verified_(verified), runMessage_(runMessage), badge_(badge) {}

    void showLog(const std::string& line) override {
        NSString* text = ToNSString(line);
        if ([NSThread isMainThread])
            [owner_ showLog:text];
        else
            [owner_ performSelectorOnMainThread:@selector(showLog:) withObject:text waitUntilDone:NO
                                          modes:InterfaceModes()];
    }
    bool hasVerifiedImage() const override { return verified_; }
    void showMessage(const std::string& text) override {
        NSString* message = ToNSString(text);
        if ([NSThread isMainThread]) {
            [owner_ showHandshakeAlert:message];
            return;
        }
        DaxoMessageRequest* request = [[DaxoMessageRequest alloc] initWithText:message];
        [owner_ performSelectorOnMainThread:@selector(openMessage:) withObject:request waitUntilDone:NO
                                      modes:InterfaceModes()];
        [request waitUntilAnswered];
        [request release];
    }
    void enableUpdate() override {
        if ([NSThread isMainThread])
            [owner_ enableUpdateButton];
        else
            [owner_ performSelectorOnMainThread:@selector(enableUpdateButton) withObject:nil waitUntilDone:NO
                                          modes:InterfaceModes()];
    }
    void runStarted() override {}
    void setProgress(double progress) override { progress_.store(progress, std::memory_order_relaxed); }
    // Written by the worker before it clears isUpdating; read by the interface thread after.
    void setRunMessage(const std::string& text) override { [runMessage_ setString:ToNSString(text)]; }
    void setBadge(const std::string& text) override { [badge_ setString:ToNSString(text)]; }
    void clearUpdating() override {
        // Everything handed over so far is carried out before the flag drops, so
        // the tick that sees it cleared finds every line of the run in the log.
        if (![NSThread isMainThread])
            [owner_ performSelectorOnMainThread:@selector(workerLinesDelivered) withObject:nil waitUntilDone:YES
                                          modes:InterfaceModes()];
        [owner_ isUpdatingFlag].store(false, std::memory_order_release);
    }
    void diagnostic(const std::string& line) override { NSLog(@"%@", ToNSString(line)); }

private:
    AppDelegate* owner_;
    std::atomic<double>& progress_;
    const bool& verified_;
    NSMutableString* runMessage_;
    NSMutableString* badge_;
};

}  // namespace

struct ControllerState {
    ControllerState(AppDelegate* owner, NSMutableString* runMessage, NSMutableString* badge)
        : host(owner, currentProgress, verifiedImage, runMessage, badge) {}

    std::atomic<bool> isUpdating{false};       // released by the worker, acquired by the timer
    // The worker thread is alive: set before it starts, cleared as its last act,
    // once its device is closed.
    std::atomic<bool> workerRunning{false};
    // Held by a worker while its link is open: the next one opens its device
    // only once the last has closed its own (the backend serves one at a time).
    std::mutex linkInUse;
    // Interface thread only: from Connect pressed until the handshake has shown
    // its end (its alert answered, Update enabled, or its worker done), and
    // whether Update comes back on then.
    bool connecting = false;
    bool updateAfterConnect = false;
    unsigned connectNumber = 0;  // which Connect, so that an earlier one's end ends nothing
    // Interface thread only: handshake workers whose device may still be open,
    // and a quit that waits for them.
    int handshakeWorkers = 0;
    bool quitAfterHandshake = false;
    // Interface thread only: from Update pressed until the end-of-run tick has
    // shown the result and given the buttons back.
    bool runOpen = false;
    std::atomic<double> currentProgress{0.0};  // 0..1000, relaxed
    UpdaterSettings settings;
    bool verifiedImage = false;  // binBuffer holds an image that passed verifyBin
    ControllerHost host;
};

@implementation AppDelegate

- (id)init {
    self = [super init];
    if (self != nil) {
        binBuffer = new CBinBuffer();
        msgTitle = [[NSMutableString alloc] initWithString:@"Firmware updater"];
        msgContext = [[NSMutableString alloc] init];
        badgeText = [[NSMutableString alloc] init];
        msgTextArray = [[NSMutableArray alloc] init];
        state = new ControllerState(self, msgContext, badgeText);
    }
    return self;
}

- (void)dealloc {
    delete binBuffer;
    delete state;
    [timer release];
    [startDate release];
    [speedometerView release];
    [msgTitle release];
    [msgContext release];
    [badgeText release];
    [msgTextArray release];
    [super dealloc];
}

- (NSWindow*)window {
    return window;
}

- (void)setWindow:(NSWindow*)aWindow {
    window = aWindow;
}

- (std::atomic<bool>&)isUpdatingFlag {
    return state->isUpdating;
}

// --- start-up and shut-down

- (void)applicationWillFinishLaunching:(NSNotification*)notification {
    (void)notification;
    NSLog(@"applicationWillFinishLaunching");
}

- (void)applicationDidFinishLaunching:(NSNotification*)notification {
    (void)notification;
    NSLog(@"applicationDidFinishLaunching");
    const NSSize tile = [[NSApp dockTile] size];
    speedometerView = [[SpeedometerView alloc] initWithFrame:NSMakeRect(0.0, 0.0, tile.width, tile.height)];
    [speedometerView setSpeed:0.0f];
    // The log's lines fit its width, so it never scrolls sideways: GNUstep
    // keeps the interface file's column width, wider than the view shows.
    [msgTableView sizeLastColumnToFit];
    [mainWindow center];
    if ([self verifyConfig]) {
        [connectBtn setEnabled:YES];
        [self updateTitle];
    }
}

// Refused until the run's end has been shown, not only until the worker drops
// the flag: a quit in between would lose the result, and end the process while
// the worker still closes the device.
- (NSApplicationTerminateReply)applicationShouldTerminate:(NSApplication*)sender {
    (void)sender;
    const bool running = state->isUpdating.load(std::memory_order_acquire) || state->runOpen;
    if (running) return NSTerminateCancel;
    // A handshake waits for no more than its time-outs, and may still be closing
    // its device after its end has been shown: the quit is asked again once it is done.
    if (state->connecting || state->handshakeWorkers > 0) {
        state->quitAfterHandshake = true;
        return NSTerminateCancel;
    }
    return NSTerminateNow;
}

- (BOOL)applicationShouldTerminateAfterLastWindowClosed:(id)sender {  // GNUstep declares it with id
    (void)sender;
    NSLog(@"applicationShouldTerminateAfterLastWindowClosed");
    return YES;
}

- (void)applicationWillTerminate:(NSNotification*)notification {
    (void)notification;
    delete binBuffer;
    binBuffer = NULL;
    NSLog(@"applicationWillTerminate");
}

// --- configuration, title, image

- (BOOL)verifyConfig {
    NSString* path = [[[NSBundle mainBundle] resourcePath] stringByAppendingString:@"/UpdaterInfo.xml"];
    NSLog(@"%@", path);
    std::vector<char> bytes;
    if (!ReadConfigFile([path UTF8String], bytes)) return NO;
    return ReadUpdaterInfo(bytes.data(), bytes.size(), state->settings, state->host) ? YES : NO;
}

- (void)updateTitle {
    NSString* name = ToNSString(state->settings.m_DeviceName);
    [msgTitle setString:[NSString stringWithFormat:@"%@ firmware updater v%@", name,
                                                   ToNSString(state->settings.m_ScriptVersion)]];
    [mainWindow setTitle:msgTitle];
}

// The image's signature file is found beside the path the field shows.
- (BOOL)verifyBin {
    return VerifyBinAt(*binBuffer, [[binFileText stringValue] UTF8String], state->settings, state->host) ? YES : NO;
}

- (IBAction)browsePressed:(id)sender {
    (void)sender;
    NSOpenPanel* panel = [[NSOpenPanel openPanel] retain];
    [panel setAllowsMultipleSelection:NO];
    [panel setCanChooseDirectories:NO];
    [panel setCanChooseFiles:YES];
#if defined(__BLOCKS__)
#if defined(MAC_OS_X_VERSION_MIN_REQUIRED) && MAC_OS_X_VERSION_MIN_REQUIRED >= 110000
    [panel setAllowedContentTypes:[NSArray arrayWithObject:[UTType typeWithFilenameExtension:@"bin"]]];
#else
    [panel setAllowedFileTypes:[NSArray arrayWithObject:@"bin"]];
#endif
    [panel beginSheetModalForWindow:window
                  completionHandler:^(NSModalResponse result) {
                      [self openPanelDidEnd:panel returnCode:static_cast<int>(result) contextInfo:NULL];
                  }];
#else
    // gcc's Objective-C has no blocks, so GNUstep's panel is given the older
    // selector form, which AppKit deprecated: it is built here only.
    [panel beginSheetForDirectory:nil
                             file:nil
                            types:[NSArray arrayWithObject:@"bin"]
                   modalForWindow:window
                    modalDelegate:self
                   didEndSelector:@selector(openPanelDidEnd:returnCode:contextInfo:)
                      contextInfo:NULL];
#endif
}

- (void)openPanelDidEnd:(NSOpenPanel*)panel returnCode:(int)returnCode contextInfo:(void*)contextInfo {
    (void)contextInfo;
    if (returnCode == 1) {
        NSString* path = [[panel URL] path];
        [self showLog:[NSString stringWithFormat:@"Open %@", path]];
        [binFileText setStringValue:path];
        if (!binBuffer->Load([path UTF8String])) {
            NSLog(@"Cna't load %@", path);
            RunAlert(@"Can't open bin file", [NSString stringWithFormat:@"Cna't load %@", path], @"Ok");
            state->verifiedImage = false;
            [updateBtn setEnabled:NO];
        } else if ([self verifyBin]) {
            state->verifiedImage = true;
            [updateBtn setEnabled:YES];
        } else {
            state->verifiedImage = false;
            RunAlert(@"Bin file error", @"Bin is damage!", @"Ok");
            [updateBtn setEnabled:NO];
        }
    }
    [panel release];
}

// --- the connect handshake

// The handshake runs on a worker: with no reply it waits out its time-outs
// there, and the window goes on answering, its buttons off until it ends.
- (IBAction)coneectPressed:(id)sender {
    (void)sender;
    if (state->connecting) return;
    state->connecting = true;
    state->updateAfterConnect = [updateBtn isEnabled];
    ++state->connectNumber;
    [browseBtn setEnabled:NO];
    [connectBtn setEnabled:NO];
    [updateBtn setEnabled:NO];
    ++state->handshakeWorkers;
    [NSThread detachNewThreadSelector:@selector(handshake:)
                             toTarget:self
                           withObject:[NSNumber numberWithUnsignedInt:state->connectNumber]];
}

- (void)handshake:(NSNumber*)number {
    NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
    {
        std::lock_guard<std::mutex> hold(state->linkInUse);
        MacReportLink link;
        RunConnectHandshake(link, state->settings, state->host, kMacFlavor);
    }
    // Its last act: the device is closed.
    [self performSelectorOnMainThread:@selector(connectWorkerEnded:) withObject:number waitUntilDone:NO
                                modes:InterfaceModes()];
    [pool release];
}

// The window is the user's again: Browse and Connect on, Update as it was, or
// on when the handshake enabled it.
- (void)endConnect {
    if (!state->connecting) return;
    state->connecting = false;
    [browseBtn setEnabled:YES];
    [connectBtn setEnabled:YES];
    [updateBtn setEnabled:state->updateAfterConnect ? YES : NO];
}

- (void)connectWorkerEnded:(NSNumber*)number {
    --state->handshakeWorkers;
    if ([number unsignedIntValue] == state->connectNumber) [self endConnect];
    if (state->quitAfterHandshake && state->handshakeWorkers == 0) {
        state->quitAfterHandshake = false;
        [NSApp terminate:nil];
    }
}

- (void)showHandshakeAlert:(NSString*)text {
    RunAlert(msgTitle, text, @"OK");
}

// A modal alert run from a performed selector would keep GNUstep from serving
// the selectors queued behind it until it is answered: it opens from a timer,
// as an alert opened by a button's action does.
- (void)openMessage:(DaxoMessageRequest*)request {
    [self performSelector:@selector(showMessageOf:) withObject:request afterDelay:0.0 inModes:InterfaceModes()];
}

- (void)showMessageOf:(DaxoMessageRequest*)request {
    // GNUstep keeps a timer of several modes due in the others while its callout
    // runs: the alert's modal loop would fire it again.
    if (![request open]) return;
    [self showHandshakeAlert:[request text]];
    // The handshake's message is its last word: once it is answered the window
    // is the user's again, while the worker closes its device.
    [self endConnect];
    [request markAnswered];
}

- (void)enableUpdateButton {
    if (state->connecting) {
        // The handshake's last word when it finds the device: the window is the
        // user's again, Update on, while the worker closes its device.
        state->updateAfterConnect = true;
        [self endConnect];
        return;
    }
    [updateBtn setEnabled:YES];
}

- (void)workerLinesDelivered {
}

// --- the update run

- (IBAction)updatePressed:(id)sender {
    (void)sender;
    [progressBar startAnimation:self];
    [startDate release];
    startDate = [[NSDate date] retain];
    state->currentProgress.store(0.0, std::memory_order_relaxed);
    [progressBar setDoubleValue:0.0];
    [timeText setStringValue:@"00:00"];
    state->isUpdating.store(true, std::memory_order_release);
    state->runOpen = true;
    [updateBtn setEnabled:NO];
    [browseBtn setEnabled:NO];
    [connectBtn setEnabled:NO];
    [timer release];
    timer = [[NSTimer scheduledTimerWithTimeInterval:0.05
                                              target:self
                                            selector:@selector(onTimer:)
                                            userInfo:nil
                                             repeats:YES] retain];
    [badgeText setString:@""];
    [[NSApp dockTile] setBadgeLabel:badgeText];
    [speedometerView setSpeed:static_cast<float>(state->currentProgress.load(std::memory_order_relaxed) / 10.0)];
    [[NSApp dockTile] setContentView:speedometerView];
    [[NSApp dockTile] display];
    state->workerRunning.store(true, std::memory_order_release);
    [NSThread detachNewThreadSelector:@selector(update) toTarget:self withObject:nil];
}

- (void)update {
    NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
    {
        std::lock_guard<std::mutex> linkHeld(state->linkInUse);
        const RunHold hold("DaxoUpdater", state->settings.m_DeviceName);
        MacReportLink link;
        RunFirmwareUpdate(link, state->settings, *binBuffer, state->host, kMacFlavor, SystemClock());
    }
    [pool release];
    state->workerRunning.store(false, std::memory_order_release);
}

- (BOOL)showRunProgress {
    if (!state->isUpdating.load(std::memory_order_acquire)) return NO;
    const double progress = state->currentProgress.load(std::memory_order_relaxed);
    // Set only when changed: GNUstep redraws a control on every set, even to what it shows.
    NSString* elapsed =
        [NSString stringWithUTF8String:ElapsedTimeText([[NSDate date] timeIntervalSinceDate:startDate]).c_str()];
    if (![elapsed isEqualToString:[timeText stringValue]]) [timeText setStringValue:elapsed];
    if (progress != [progressBar doubleValue]) [progressBar setDoubleValue:progress];
    [speedometerView setSpeed:static_cast<float>(progress / 10.0)];
    [[NSApp dockTile] display];
    return YES;
}

- (void)onTimer:(NSTimer*)aTimer {
    (void)aTimer;
    if ([self showRunProgress]) return;
    // The worker has handed the run over, and closes its device right after:
    // the run ends at the first tick after that, so that neither a quit nor the
    // next run meets the device still open.
    if (state->workerRunning.load(std::memory_order_acquire)) return;
    [NSApp setApplicationIconImage:[NSImage imageNamed:@"Updater"]];
    [NSApp requestUserAttention:NSCriticalRequest];
    [[NSApp dockTile] setBadgeLabel:badgeText];
    RunAlert(msgTitle, msgContext, @"OK");
    [timer invalidate];
    [timer release];
    timer = nil;
    [updateBtn setEnabled:YES];
    [browseBtn setEnabled:YES];
    [connectBtn setEnabled:YES];
    [progressBar setDoubleValue:state->currentProgress.load(std::memory_order_relaxed)];
    [progressBar stopAnimation:self];
    state->isUpdating.store(false, std::memory_order_release);
    state->runOpen = false;
}

// --- the status log

- (void)showLog:(NSString*)line {
    [msgTextArray addObject:[[line copy] autorelease]];
    [msgTableView reloadData];
    const NSInteger rows = [msgTableView numberOfRows];
    if (rows > 0) [msgTableView scrollRowToVisible:rows - 1];
}

- (NSInteger)numberOfRowsInTableView:(NSTableView*)tableView {
    (void)tableView;
    return static_cast<NSInteger>([msgTextArray count]);
}

- (id)tableView:(NSTableView*)tableView objectValueForTableColumn:(NSTableColumn*)tableColumn row:(NSInteger)row {
    (void)tableView;
    (void)tableColumn;
    return [msgTextArray objectAtIndex:static_cast<NSUInteger>(row)];
}

@end
