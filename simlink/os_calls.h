// The Win32 and Windows Sockets calls of the channel that tests replace to
// provoke failures the real system rarely gives (a failed event creation, a
// read or write refused at once, a bind that fails), and the owner
// notification's SetEvent, which tests replace to see under which locks the
// owner is notified. Each entry defaults to
// the real routine; a call through the table costs one indirect jump.
//
// The table is process-wide and unguarded: tests replace entries only while
// no channel is using them, and put the defaults back afterwards.
#pragma once

#include "win_handles.h"

#include <ws2tcpip.h>

namespace simlink {

struct OsCalls {
    decltype(&::CreateEventW) createEvent;
    decltype(&::CreateFileW) createFile;
    decltype(&::WaitNamedPipeW) waitNamedPipe;
    decltype(&::BindIoCompletionCallback) bindIoCompletionCallback;
    decltype(&::ReadFile) readFile;
    decltype(&::WriteFile) writeFile;
    decltype(&::WSARecv) wsaRecv;
    decltype(&::WSASend) wsaSend;
    decltype(&::setsockopt) setSockOpt;
    decltype(&::SetEvent) setEvent;
};

// The routines in use.
extern OsCalls osCalls;

// The real routines, for restoring the table.
OsCalls DefaultOsCalls() noexcept;

}  // namespace simlink
