// Cocoa as GNUstep provides it, with what a Mac has and GNUstep lacks.
#pragma once
#pragma GCC system_header
#include_next <Cocoa/Cocoa.h>

@interface NSApplication (DaxoDockTile)
// The application's Dock tile: its content view and badge are drawn into the
// application's icon window.
- (NSDockTile*)dockTile;
@end
