// The SimLink client's public operations: what the gauge module (and any other
// owner) calls. A SimLinkClient pointer is the handle; it holds no reference of
// its own and is dead after ClientClose.
//
// Every operation returns an HRESULT: S_OK, E_FAIL, E_INVALIDARG,
// 0x8007007A for text that does not fit a 256-byte field, or, after the
// connection failed, the status the channel recorded. Nothing is thrown.
#pragma once

#include "config_parse.h"
#include "link_records.h"
#include "win_handles.h"

#include <cstdint>

namespace simlink {

class SimLinkClient;

// DispatchCallback (link_records.h): called by dispatch once per received
// message with the message (starting with its MessageHeader), its total size
// in bytes, and the context given to dispatch. The bytes are valid only until
// the callback returns.
//
// kNoConfiguration (config_parse.h): the configuration index that reads no
// configuration file, default settings.

HRESULT ClientOpen(SimLinkClient** handle, const char* applicationName, HWND window,
                   uint32_t messageId, HANDLE event, uint32_t configurationIndex);

// With a client: hands every queued message to callback (or the client's
// defaultCallback when callback is null). With a null client, callback -2 and
// context -3: dispatches every registered client with its stored callback.
HRESULT ClientDispatch(SimLinkClient* client, DispatchCallback callback, void* context);

HRESULT ClientClose(SimLinkClient* client);

HRESULT ClientDefineDatum(SimLinkClient* client, uint32_t definitionId, const char* datumName,
                          const char* unitName, uint32_t dataType, float epsilon,
                          uint32_t datumId);
HRESULT ClientSetObjectData(SimLinkClient* client, uint32_t definitionId, uint32_t objectId,
                            uint32_t flags, uint32_t elementCount, uint32_t elementSize,
                            const void* data);
HRESULT ClientSubscribeEvent(SimLinkClient* client, uint32_t eventId, const char* eventName);

// Always 1. With a client, writes the system error code and the status code
// recorded when a failure closed its channel; with a null client, writes nothing.
int32_t ClientLastError(SimLinkClient* client, uint32_t* lastError, uint32_t* failureCode);

}  // namespace simlink
