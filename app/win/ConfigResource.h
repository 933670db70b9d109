#pragma once

#include <cstddef>
#include <vector>

#include "core/config/StatusLog.h"
#include "core/config/UpdaterSettings.h"

// The Windows byte source of the configuration: resource 129 of the type named
// "RT_XML" in the program's own module (the .exe, whichever module calls).

// Copies the resource's bytes into `bytes`: its size plus one zero byte, so the
// copy is NUL-terminated whatever the resource ends with. Appends "Can't find
// config resource" or "Can't load config resource" to `log` and returns false
// when the resource is missing or cannot be loaded.
[[nodiscard]] bool LoadConfigResource(std::vector<char>& bytes, StatusLog& log);

// The Windows program's reading of its configuration: the resource, then
// ReadUpdaterInfo over its bytes (without the added zero byte).
[[nodiscard]] bool ReadConfigResource(UpdaterSettings& settings, StatusLog& log);
