// The named pipe stream: connect (with the busy-pipe wait), the events of
// its two operations, reads and writes, refusal mapping and close.
#include "pipe_stream.h"

#include "host_identity.h"
#include "os_calls.h"

#include <cstdio>

namespace simlink {

namespace {

// ERROR_IO_PENDING: the operation goes on in the background.
constexpr DWORD kIoPending = 997;

// The errors of a ReadFile or WriteFile refused at once that name an end of
// the connection, with the status that a read pending at that end completes
// with, on Windows and under Wine alike: one end, one code, whichever of the
// two operations meets it first. A server that closes its end fails a read
// started after it with ERROR_BROKEN_PIPE and a write with ERROR_NO_DATA,
// and completes a pending read with STATUS_PIPE_BROKEN; one that calls
// DisconnectNamedPipe fails both with ERROR_PIPE_NOT_CONNECTED and completes
// a pending read with STATUS_PIPE_DISCONNECTED.
struct RefusalStatus {
    DWORD error;
    uint32_t status;
};
constexpr RefusalStatus kRefusals[] = {
    {ERROR_OPERATION_ABORTED, kStatusCancelled},
    {ERROR_NETNAME_DELETED, kStatusRemoteDisconnect},  // the server's machine went
    {ERROR_BROKEN_PIPE, kStatusPipeBroken},
    {ERROR_NO_DATA, kStatusPipeBroken},
    {ERROR_PIPE_NOT_CONNECTED, kStatusPipeDisconnected},
};

void CreateOperationEvent(UniqueHandle& slot) noexcept {
    HANDLE event = osCalls.createEvent(nullptr, TRUE, FALSE, nullptr);
    if (!event) {
        // The client's one line of diagnostic output; the channel goes on
        // without this event.
        std::printf("CreateEvent failed with %d.\n", static_cast<int>(::GetLastError()));
        std::fflush(stdout);
    }
    slot.reset(event);
}

DWORD StartedOrError(BOOL started) noexcept {
    if (started) return 0;
    const DWORD error = ::GetLastError();
    return error == kIoPending ? 0 : error;
}

}  // namespace

void FormatPipeName(wchar_t (&name)[kPipeNameChars], const wchar_t* server,
                    const wchar_t* pipeName) noexcept {
    const wchar_t* format = pipeName ? hostsim::kNamedPipeFormat : hostsim::kStandardPipeFormat;
    const wchar_t* arguments[2] = {server, pipeName};
    size_t argument = 0;
    size_t out = 0;
    constexpr size_t kLimit = kPipeNameChars - 1;
    for (const wchar_t* f = format; *f != L'\0' && out < kLimit; ++f) {
        if (f[0] == L'%' && f[1] == L's') {
            const wchar_t* text = argument < 2 && arguments[argument] ? arguments[argument] : L"";
            ++argument;
            while (*text != L'\0' && out < kLimit) name[out++] = *text++;
            ++f;
            continue;
        }
        name[out++] = *f;
    }
    name[out] = L'\0';
}

bool PipeStream::Open(const StreamTarget& target, LPOVERLAPPED_COMPLETION_ROUTINE routine,
                      ConnectFailure* failure) noexcept {
    const wchar_t* server = target.address && *target.address ? target.address : L".";
    wchar_t name[kPipeNameChars];
    FormatPipeName(name, server, target.port && *target.port ? target.port : nullptr);

    // SECURITY_IDENTIFICATION: the server may learn who we are but cannot
    // act as the module's user.
    constexpr DWORD kFlags = FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;
    UniqueFile file;
    for (;;) {
        file.reset(osCalls.createFile(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                      kFlags, nullptr));
        if (file) break;
        const DWORD error = ::GetLastError();
        if (error != ERROR_PIPE_BUSY) return ConnectStopped(failure, ConnectStage::OpenPipe, error);
        // No limit on the rounds: a busy server frees an instance eventually,
        // and a vanished one makes the wait fail.
        if (!osCalls.waitNamedPipe(name, kPipeBusyWaitMs))
            return ConnectStopped(failure, ConnectStage::WaitPipe, ::GetLastError());
    }
    if (!osCalls.bindIoCompletionCallback(file.get(), routine, 0))
        return ConnectStopped(failure, ConnectStage::BindCompletion, ::GetLastError());
    file_ = std::move(file);
    return true;
}

void PipeStream::Prepare() noexcept {
    CreateOperationEvent(writeEvent_);
    CreateOperationEvent(readEvent_);
}

DWORD PipeStream::StartRead(OVERLAPPED& overlapped, uint8_t* data, uint32_t room) noexcept {
    overlapped.hEvent = readEvent_.get();
    return StartedOrError(osCalls.readFile(file_.get(), data, room, nullptr, &overlapped));
}

DWORD PipeStream::StartWrite(OVERLAPPED& overlapped, const uint8_t* data, uint32_t size) noexcept {
    overlapped.hEvent = writeEvent_.get();
    return StartedOrError(osCalls.writeFile(file_.get(), data, size, nullptr, &overlapped));
}

std::optional<uint32_t> PipeStream::StatusOfRefusal(DWORD error) const noexcept {
    for (const RefusalStatus& entry : kRefusals)
        if (entry.error == error) return entry.status;
    return std::nullopt;
}

void PipeStream::Close() noexcept {
    file_.reset();
    readEvent_.reset();
    writeEvent_.reset();
}

}  // namespace simlink
