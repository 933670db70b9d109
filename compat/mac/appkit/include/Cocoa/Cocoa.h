// Cocoa as GNUstep provides it, with what a Mac has and GNUstep lacks.
#pragma once
#pragma GCC system_header
#include_next <Cocoa/Cocoa.h>

@interface NSApplication (DaxoDockTile)
// The application's Dock tile: its content view and badge are drawn into the
// application's icon window.
- (NSDockTile*)dockTile;
@end

// What GNUstep reads differently from AppKit in the main interface file (a
// progress indicator's "displayed when stopped") is set as AppKit reads it, once
// the file is loaded. Call it before the application starts.
void DaxoReadInterfaceFilesAsOnAMac(void);
