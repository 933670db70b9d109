#pragma once

#include "sim/VirtualTavrin.h"

// A command report written from the protocol's bytes, not from the engine's code,
// so that the device and the engine check each other.
inline sim::Packet CommandPacket(unsigned char code) {
    sim::Packet p{};
    p[0] = 0x55;
    p[1] = 0x4F;
    p[2] = 0x01;
    p[3] = code;
    return p;
}
