// The SimLink client's public operations: what the gauge module, or any other
// owner, calls. A SimLinkClient pointer is the handle; it holds no reference
// of its own and is dead once ClientClose has returned.
//
// Every operation returns an HRESULT and throws nothing: S_OK (0), E_FAIL
// (0x80004005), E_INVALIDARG (0x80070057), kTextTooLong (0x8007007A) for text
// that does not fit a 256-byte field, or, once the connection has failed, the
// code recorded with that failure (the second value ClientLastError reports),
// such as kStatusLinkFailed (0xC000013E, the simulator closed the connection),
// kStatusPipeBroken (0xC000014B), kStatusRemoteDisconnect or
// kStatusConnectionReset (0xC000013C, 0xC000020D), kCodeAbort (0x80004004, a
// message length the client does not accept) or kCodeOutOfMemory (0x8007000E,
// no memory for a message); E_FAIL after a failure that recorded no such code.
// A failure never reads as S_OK. results.h names them all.
//
// This header brings the rest of the public folder: simlink_types.h (the
// handle, the callback, the constants the operations take), results.h and
// messages.h (what is in a received message, and its readers).
//
// Threads, for all operations together:
// - The client's own threads (the system's I/O completion threads) receive
//   messages and queue them; the owner hears of them only through the window
//   message and event it gave ClientOpen, and receives them only in
//   ClientDispatch, on the thread that calls it.
// - ClientOpen and ClientClose are made one at a time in the process: the
//   process-wide start and clean-up of Windows Sockets is not guarded against
//   overlapping opens and closes.
// - One client is dispatched by one thread at a time, is not closed while
//   another thread dispatches it, and is not closed from its own callback.
//   The client survives these overlaps (it keeps itself alive, and reaches
//   nobody after the close); a library built with assertions on reports the
//   breach on standard error and aborts.
// - One client's requests (ClientDefineDatum, ClientSetObjectData,
//   ClientSubscribeEvent) are made by one thread at a time, for instance the
//   one that opened it and then the one that dispatches it; different clients
//   may be used from different threads at once.
#pragma once

#include <simlink/messages.h>
#include <simlink/results.h>
#include <simlink/simlink_types.h>

#include <windows.h>  // HRESULT, HWND, HANDLE

#include <cstdint>

namespace simlink {

// Opens a connection to the simulator's SimLink server and sends the opening
// request; the server's reply (MessageKind::OpenReply) comes later through
// ClientDispatch. On success *handle is the new client; on any failure it is
// null and nothing is left open.
//
// applicationName: the name the simulator is told, at most 255 characters.
// window, messageId: when both are set, messageId is posted to window (both
//   parameters 0) after each message is queued and when the connection
//   fails. event: when set, it is signalled at the same moments. Either may
//   be null (0); both may be used. They carry no content: they say "call
//   ClientDispatch". They must stay valid until ClientClose has returned,
//   and are never used after it.
// configurationIndex: kNoConfiguration reads no configuration file and uses
//   the defaults; 0 selects the section [SimLink], any other n the section
//   [SimLink.n], of the SimLink.cfg files in the public documents folder, the
//   user's documents folder and the current folder.
//
// Results: S_OK; E_INVALIDARG for a null handle pointer, a null
// applicationName, or an index n whose section no SimLink.cfg holds (nothing
// is tried then); E_FAIL when no connection could be made or the opening
// request could not be sent; kTextTooLong for an applicationName of 256
// characters or more; the code recorded with a failure when the new
// connection failed before the opening request was built.
//
// Blocks the calling thread until a connection is made or every attempt has
// failed: with the defaults it tries the standard pipe, TCP on ::1 and on
// 127.0.0.1 with the ports the simulator publishes in the registry, and the
// pipe again, which takes at least 1.4 s when nothing listens; a pipe whose
// instances are all busy is waited for up to 5 s.
HRESULT ClientOpen(SimLinkClient** handle, const char* applicationName, HWND window,
                   uint32_t messageId, HANDLE event, uint32_t configurationIndex);

// With a client: hands every queued message, in order of arrival, to
// callback (the client's default callback when callback is null; ClientOpen
// sets none) with context, on the calling thread, until it finds the queue
// empty, so messages that arrive meanwhile are handed over by the same call.
// The callback may make requests on the client (ClientSubscribeEvent and the
// others); it must not close it.
//
// With a null client, callback kDispatchAllCallback (-2) and context
// kDispatchAllContext (-3), both cast to their pointer types: dispatches every open client of the process that was dispatched with a
// callback before, with the callback and context it was last given (the form
// the simulator calls inside its own process).
//
// Results: S_OK when everything queued was handed over and the connection is
// sound (also when nothing was queued); E_FAIL for a null client (the
// dispatch-all form too) or when there is no callback at all (nothing is
// handed over then); once the connection has failed, the code recorded with
// the failure (E_FAIL when it recorded no failure code), returned only after
// every message queued before the failure was handed over.
HRESULT ClientDispatch(SimLinkClient* client, DispatchCallback callback, void* context);

// Sends whatever requests are still waiting (normally none: every request
// goes out when it is made), drops the messages still queued without calling
// back, closes the connection and lets the client go. The handle is dead
// afterwards: the object may already be gone.
//
// Results: S_OK for any client; E_FAIL for a null one.
//
// Blocks the calling thread for at least 350 ms: it waits 100 ms before it
// closes the connection, so that the last requests' writes can finish (a
// write still in flight then is cancelled), and 250 ms after; when it closed
// the process's last client, up to 5 s more while the connections go before
// Windows Sockets is cleaned up. It waits for a notification, a dispatch or
// a request operation still under way on another thread: such a request is
// sent whole before the close goes on, and one made once the close has
// begun is refused with E_FAIL and sends nothing. Once it has
// returned the client touches nothing of its owner's: no window message, no
// event, no callback, even when a read completes later.
HRESULT ClientClose(SimLinkClient* client);

// Adds a datum to the data definition definitionId: the simulation variable
// datumName in unit unitName (null texts are sent empty), of type dataType
// (kDataTypeFloat64: a 64-bit floating-point value, 8 bytes in
// ClientSetObjectData), with epsilon and datumId passed on as given. Sent at
// once.
//
// Results: S_OK when the request was handed to the connection (a write that
// fails later shows in the next operation or dispatch); kTextTooLong when
// datumName or unitName has 256 characters or more (nothing is sent);
// E_FAIL for a null client; once the connection has failed, the code
// recorded with the failure.
HRESULT ClientDefineDatum(SimLinkClient* client, uint32_t definitionId, const char* datumName,
                          const char* unitName, uint32_t dataType, float epsilon,
                          uint32_t datumId);

// Writes data, laid out as the data definition definitionId says, to the
// simulation object objectId (kUserAircraft: the user's aircraft); flags are passed on as
// given. Sends elementCount * elementSize bytes from data, an elementCount of
// 0 being taken as 1. Sent at once.
//
// Results: S_OK when the request was handed to the connection; E_INVALIDARG
// when data is null and there are bytes to send; E_FAIL for a null client or
// for more data than one request carries (41052 bytes over the pipe or TCP);
// once the connection has failed, the code recorded with the failure.
HRESULT ClientSetObjectData(SimLinkClient* client, uint32_t definitionId, uint32_t objectId,
                            uint32_t flags, uint32_t elementCount, uint32_t elementSize,
                            const void* data);

// Subscribes to the system event eventName (such as "1sec"; null is sent
// empty): each time it occurs, a message of kind MessageKind::Event carrying
// eventId arrives through ClientDispatch (ReadEventId reads it). Sent at once.
//
// Results: S_OK when the request was handed to the connection; kTextTooLong
// when eventName has 256 characters or more (nothing is sent); E_FAIL for a
// null client; once the connection has failed, the code recorded with the
// failure.
HRESULT ClientSubscribeEvent(SimLinkClient* client, uint32_t eventId, const char* eventName);

// With a client, writes into the outputs that are not null the system error
// code current when a failure closed the connection (lastError) and the code
// recorded with that failure (failureCode, what dispatch and the requests
// return); both are 0 while the connection is sound. With a null client,
// writes nothing. Always returns 1. Any thread may call it while the handle
// is valid.
int32_t ClientLastError(SimLinkClient* client, uint32_t* lastError, uint32_t* failureCode);

}  // namespace simlink
