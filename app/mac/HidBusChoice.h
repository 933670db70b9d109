#pragma once

// Off the Mac, the bus the program's HID manager sees, from the value of
// DAXO_VIRTUAL_TAVRIN (null: unset): set, whatever its value, the virtual bus,
// where the setting plugs in a virtual Tavrin; unset, the system's hidraw
// devices. On hidraw, a device this user may not open is told of on standard
// error, with the udev rule that would allow it, each time a manager meets it.
void ChooseHidBus(const char* virtualTavrin);
