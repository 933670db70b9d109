#pragma once

// What the program does before the application starts, where the platform asks
// for something: on a Mac nothing; elsewhere, choosing the HID bus the program
// sees and plugging in the virtual Tavrin that DAXO_VIRTUAL_TAVRIN asks for. False, with the exit status
// in `status`, when the program must end before any window opens.
bool PrepareLaunch(int& status);
