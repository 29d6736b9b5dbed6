// TEMPORARY SCAFFOLD, to be deleted when the client's real operations land:
// lets the gauge module link while the client is being written. Every
// operation fails; nothing here may survive into a commit that claims the
// client is done.
#include "simlink.h"

namespace simlink {
HRESULT ClientOpen(SimLinkClient** handle, const char*, HWND, uint32_t, HANDLE, uint32_t) {
    if (handle) *handle = nullptr;
    return E_FAIL;
}
HRESULT ClientDispatch(SimLinkClient*, DispatchCallback, void*) { return E_FAIL; }
HRESULT ClientClose(SimLinkClient*) { return E_FAIL; }
HRESULT ClientDefineDatum(SimLinkClient*, uint32_t, const char*, const char*, uint32_t, float, uint32_t) { return E_FAIL; }
HRESULT ClientSetObjectData(SimLinkClient*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, const void*) { return E_FAIL; }
HRESULT ClientSubscribeEvent(SimLinkClient*, uint32_t, const char*) { return E_FAIL; }
int32_t ClientLastError(SimLinkClient*, uint32_t*, uint32_t*) { return 1; }
}  // namespace simlink
