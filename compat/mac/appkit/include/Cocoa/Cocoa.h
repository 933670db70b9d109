// Cocoa as GNUstep provides it, with what a Mac has and GNUstep lacks.
#pragma once
#pragma GCC system_header
#include_next <Cocoa/Cocoa.h>

@interface NSApplication (DaxoDockTile)
// The application's Dock tile: its content view and badge are drawn into the
// application's icon window, or into the view DaxoShowDockTileInView gave it.
- (NSDockTile*)dockTile;
@end

// Shows the Dock tile in `view`, at the view's size, in place of the icon
// window (which GNUstep may not show): the tile then draws the application's
// icon itself while it has no content view. The view is retained. Call it
// before the tile's size is asked for, on the interface thread.
void DaxoShowDockTileInView(NSView* view);

// The view the tile draws itself in, wherever it is shown.
NSView* DaxoDockTileOwnView(void);

// What GNUstep reads differently from AppKit in the main interface file (a
// progress indicator's "displayed when stopped") is set as AppKit reads it, once
// the file is loaded. Call it before the application starts.
void DaxoReadInterfaceFilesAsOnAMac(void);
