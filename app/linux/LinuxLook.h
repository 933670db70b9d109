#pragma once

// DaxoUpdater as a Linux desktop program rather than a GNUstep one: the menu in
// the window, no application icon window, and the Dock tile (the gauge and its
// badge) in the window's top right corner. User defaults of the user's own still
// win. Call it before the application starts.
void LookLikeALinuxProgram(void);
