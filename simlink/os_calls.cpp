// The real routines behind the channel's call table.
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
        &::SetEvent,
    };
}

OsCalls osCalls = DefaultOsCalls();

}  // namespace simlink
