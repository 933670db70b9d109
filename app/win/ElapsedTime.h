#pragma once

#include <cstdint>
#include <cwchar>
#include <string>

// The elapsed-time field of the dialog: milliseconds since the run started,
// from two tick counts. The difference is taken in unsigned 32 bits, so a tick
// count that wrapped past zero during the run still gives the true time.
inline uint32_t ElapsedMs(uint32_t startTick, uint32_t nowTick)
{
    return nowTick - startTick;
}

// "MM:SS.mmm"; the minutes are not limited to two digits.
inline std::wstring FormatElapsed(uint32_t elapsedMs)
{
    wchar_t text[32];
    std::swprintf(text, 32, L"%02d:%02d.%03d", static_cast<int>(elapsedMs / 60000),
                  static_cast<int>((elapsedMs / 1000) % 60), static_cast<int>(elapsedMs % 1000));
    return text;
}
