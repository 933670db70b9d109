#pragma once

#include <memory>
#include <string>

class VirtualTavrinService {};

// Reads the environment variable DAXO_VIRTUAL_TAVRIN. Unset: true, and no
// service (the program walks the system's HID devices). A value that can be
// read: true, with `service` serving a virtual Tavrin that every later device
// walk finds. Otherwise false, with `problem` naming what is wrong.
[[nodiscard]] bool StartVirtualTavrin(std::unique_ptr<VirtualTavrinService>& service, std::wstring& problem);
