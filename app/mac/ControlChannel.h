#pragma once

// A line-based control channel for the window's tests, built into the test
// build of the program only (DAXO_MAC_TEST_CONTROL), never into one installed: a Unix
// socket at `path` on which a test presses buttons, picks menu items, answers
// alerts and the open panel, and reads what the window shows. Every command is
// carried out on the interface thread through the controls' own actions, on the
// application's run loop; a reply ends with a line ".". Started before the
// application runs; it answers once the application has launched. False, with
// a line on standard error, when the channel cannot be opened (see
// OpenChannelSocket for what `path` must be).
bool StartControlChannel(const char* path);
