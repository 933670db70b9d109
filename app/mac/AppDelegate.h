#import <Cocoa/Cocoa.h>

@class SpeedometerView;
class CBinBuffer;
struct ControllerState;

// The DaxoUpdater window's controller: the application's delegate and the data
// source of the status log. The interface file creates it and connects the outlets.
@interface AppDelegate : NSObject <NSApplicationDelegate, NSTableViewDataSource> {
    IBOutlet NSWindow* mainWindow;
    NSWindow* window;
    IBOutlet NSProgressIndicator* progressBar;
    IBOutlet NSButton* updateBtn;
    IBOutlet NSButton* browseBtn;
    IBOutlet NSButton* connectBtn;
    IBOutlet NSTextField* timeText;
    IBOutlet NSTextField* binFileText;
    IBOutlet NSTableView* msgTableView;

    CBinBuffer* binBuffer;
    NSTimer* timer;
    NSDate* startDate;
    // isUpdating and currentProgress (atomics), the settings, the verified-image
    // state and the engine's host: C++ members live behind this pointer, since an
    // Objective-C object does not run their constructors everywhere.
    ControllerState* state;
    NSMutableString* msgTitle;
    NSMutableString* msgContext;
    NSMutableString* badgeText;
    NSMutableArray* msgTextArray;
    SpeedometerView* speedometerView;
}

// The main window as well; the open panel is attached to it as a sheet.
- (NSWindow*)window;
- (void)setWindow:(NSWindow*)aWindow;

- (IBAction)browsePressed:(id)sender;
- (IBAction)coneectPressed:(id)sender;
- (IBAction)updatePressed:(id)sender;

- (BOOL)verifyConfig;
- (BOOL)verifyBin;
// The firmware update sequence; runs on a worker thread of its own.
- (void)update;
// Appends one line to the status log and scrolls to it. Interface thread only.
- (void)showLog:(NSString*)line;
- (void)onTimer:(NSTimer*)aTimer;
// The tick's work while a run is under way: the time, the bar and the gauge.
// NO, with nothing done, once the worker has handed the run over.
- (BOOL)showRunProgress;
- (void)updateTitle;
@end
