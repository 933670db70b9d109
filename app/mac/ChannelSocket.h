#pragma once

#include <string>

// The listening socket of the test control channel, in plain POSIX. The socket
// lives in a folder of its own that only this user may enter, made (or found so)
// before the socket is bound, so no one else can reach it even for a moment.
// `path` names the socket; its folder is created with mode 0700 when missing and
// refused when it is anything but a folder of this user's that no one else may
// enter. An old socket at `path` is replaced; any other file there is refused.
// The listening descriptor, or -1 with the reason in `error`.
int OpenChannelSocket(const std::string& path, std::string& error);

// Waits for the next client of `listener`: its descriptor, or -1 once the
// listener can serve no more. An interrupted or aborted connection is retried
// at once; a lack of descriptors or memory is waited out, a little at a time,
// without spinning.
int AcceptChannelClient(int listener);
