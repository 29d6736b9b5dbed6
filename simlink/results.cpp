// The symbols of the client's results. See <simlink/results.h>.
#include <simlink/results.h>

#include "enum_names.h"

namespace simlink {

namespace {

constexpr ValueName<uint32_t> kResultNames[] = {
    {0x00000000, "S_OK"},
    {0x80004005, "E_FAIL"},
    {0x80070057, "E_INVALIDARG"},
    {kTextTooLong, "HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER)"},
    {kStatusLinkFailed, "STATUS_LINK_FAILED"},
    {kStatusPipeBroken, "STATUS_PIPE_BROKEN"},
    {kStatusRemoteDisconnect, "STATUS_REMOTE_DISCONNECT"},
    {kStatusConnectionReset, "STATUS_CONNECTION_RESET"},
    {kStatusCancelled, "STATUS_CANCELLED"},
    {kCodeAbort, "E_ABORT"},
    {kCodeOutOfMemory, "E_OUTOFMEMORY"},
};

}  // namespace

const char* ResultName(int32_t result) noexcept { return NameIn(kResultNames, static_cast<uint32_t>(result), nullptr); }

}  // namespace simlink
