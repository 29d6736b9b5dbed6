// The real routines behind the client's call table, in the table's order.
#include "os_calls.h"

namespace simlink {

OsCalls DefaultOsCalls() noexcept {
    return OsCalls{
        &::CreateEventW,
        &::CreateFileW,
        &::WaitNamedPipeW,
        &::BindIoCompletionCallback,
        &::ReadFile,
        &::WriteFile,
        &::WSARecv,
        &::WSASend,
        &::setsockopt,
        &::WSAStartup,
        &::WSACleanup,
        &::GetAddrInfoW,
        &::FreeAddrInfoW,
        &::socket,
        &::connect,
        &::shutdown,
        &::CancelIo,
        &::SetEvent,
        &::PostMessageW,
        &::Sleep,
        &::CreateTimerQueueTimer,
        &::DeleteTimerQueueTimer,
        &::FindWindowW,
        &::GetWindowThreadProcessId,
        &::SendMessageW,
        &::SHGetKnownFolderPath,
        &::GetCurrentDirectoryW,
        &::GetPrivateProfileStringW,
        &::GetPrivateProfileSectionW,
        &::RegOpenKeyExW,
        &::RegQueryValueExW,
        &::GetFileAttributesW,
    };
}

// Filled during static initialization; another file's namespace-scope constructor running earlier
// could find null entries.
OsCalls osCalls = DefaultOsCalls();

}  // namespace simlink
