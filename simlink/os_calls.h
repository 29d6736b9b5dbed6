// The one table through which the client makes its Windows, Windows Sockets,
// shell and registry calls, so that tests can replace any of them: to provoke
// failures the real system rarely gives (a failed event creation, a read or
// write refused at once, a bind that fails, a refused connect, sockets that
// do not start), to see under which locks the owner is notified (SetEvent,
// PostMessageW), or to set the close procedure's pauses to zero (Sleep).
// Each entry defaults to the real routine; a call through the table costs one
// indirect jump.
//
// Called directly, outside the table: the thread's error code
// (GetLastError, SetLastError, WSAGetLastError, WSASetLastError), critical
// sections and the closing of handles, sockets, keys and shell strings in
// win_handles.h, and calls that only compute (lstrcmpiW, PathCombineW,
// GetCurrentProcessId).
//
// The table is process-wide and unguarded: tests replace entries only while
// no client or channel is using them, and put the defaults back afterwards.
#pragma once

#include "win_handles.h"

#include <shlobj.h>
#include <ws2tcpip.h>

namespace simlink {

struct OsCalls {
    // The channel: pipe and socket connect, reads, writes and close.
    decltype(&::CreateEventW) createEvent;
    decltype(&::CreateFileW) createFile;
    decltype(&::WaitNamedPipeW) waitNamedPipe;
    decltype(&::BindIoCompletionCallback) bindIoCompletionCallback;
    decltype(&::ReadFile) readFile;
    decltype(&::WriteFile) writeFile;
    decltype(&::WSARecv) wsaRecv;
    decltype(&::WSASend) wsaSend;
    decltype(&::setsockopt) setSockOpt;
    decltype(&::WSAStartup) wsaStartup;
    decltype(&::WSACleanup) wsaCleanup;
    decltype(&::GetAddrInfoW) getAddrInfo;
    decltype(&::FreeAddrInfoW) freeAddrInfo;  // for lists from getAddrInfo
    decltype(&::socket) socket;
    decltype(&::connect) connect;
    decltype(&::shutdown) shutdown;
    decltype(&::CancelIo) cancelIo;
    // Owner notification and the close procedure's pauses.
    decltype(&::SetEvent) setEvent;
    decltype(&::PostMessageW) postMessage;
    decltype(&::Sleep) sleep;
    // The reconnecting connection's wake timer.
    decltype(&::CreateTimerQueueTimer) createTimerQueueTimer;
    decltype(&::DeleteTimerQueueTimer) deleteTimerQueueTimer;
    // The in-process link's window search and control records.
    decltype(&::FindWindowW) findWindow;
    decltype(&::GetWindowThreadProcessId) getWindowThreadProcessId;
    decltype(&::SendMessageW) sendMessage;
    // The configuration's folders, files and registry ports.
    decltype(&::SHGetKnownFolderPath) getKnownFolderPath;
    decltype(&::GetCurrentDirectoryW) getCurrentDirectory;
    decltype(&::GetPrivateProfileStringW) getPrivateProfileString;
    decltype(&::GetPrivateProfileSectionW) getPrivateProfileSection;
    decltype(&::RegOpenKeyExW) regOpenKeyEx;
    decltype(&::RegQueryValueExW) regQueryValueEx;
    // Only for an open with an observer: whether a configuration file exists.
    decltype(&::GetFileAttributesW) getFileAttributes;
};

// The routines in use.
extern OsCalls osCalls;

// The real routines, for restoring the table.
OsCalls DefaultOsCalls() noexcept;

}  // namespace simlink
