// The channel's stream over a named pipe opened as a client: the pipe's
// handle and the events of its read and its write, which it puts into each
// block it starts.
#pragma once

#include "channel_stream.h"

#include <cstddef>

namespace simlink {

inline constexpr DWORD kPipeBusyWaitMs = 5000;
inline constexpr size_t kPipeNameChars = 260;

// Builds a pipe name into a 260-character buffer, cutting it to 259.
void FormatPipeName(wchar_t (&name)[kPipeNameChars], const wchar_t* server,
                    const wchar_t* pipeName) noexcept;

class PipeStream final : public ChannelStream {
public:
    bool Open(const StreamTarget& target, LPOVERLAPPED_COMPLETION_ROUTINE routine,
              ConnectFailure* failure) noexcept override;
    void Adopt(HANDLE handle) noexcept override { file_.reset(handle); }
    // Creates the write's event, then the read's.
    void Prepare() noexcept override;
    DWORD StartRead(OVERLAPPED& overlapped, uint8_t* data, uint32_t room) noexcept override;
    DWORD StartWrite(OVERLAPPED& overlapped, const uint8_t* data, uint32_t size) noexcept override;
    std::optional<uint32_t> StatusOfRefusal(DWORD error) const noexcept override;
    bool ReadsEndInsideMessages() const noexcept override { return true; }
    // The handle, then the read's event, then the write's.
    void Close() noexcept override;

    bool valid() const noexcept { return file_.valid(); }
    HANDLE get() const noexcept { return file_.get(); }

private:
    UniqueFile file_;
    UniqueHandle readEvent_;
    UniqueHandle writeEvent_;
};

}  // namespace simlink
