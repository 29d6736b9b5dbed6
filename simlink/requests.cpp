// Reservation, give-back and flush of request buffers, and the three public
// request operations. Field writes between a reservation and its commit run
// outside requestLock: one client's requests are built by one thread at a time.
#include "requests.h"

#include "host_identity.h"
#include <simlink/simlink.h>
#include "wire.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <utility>

namespace simlink {

// A namespace-scope object: the runtime constructs it when the module is
// loaded, before any routine of the module can run, and destroys it at
// unload, after the last client is gone: the lifetime the lock must have.
CriticalSection requestLock{100};

namespace {

// With requestLock held. Never 0: after 0xFFFFFFFF comes 1.
uint32_t NextSequence(SimLinkClient& client) noexcept {
    assert(requestLock.heldByThisThread());
    if (++client.sequenceCounter == 0) ++client.sequenceCounter;
    return client.sequenceCounter;
}

void StampSequence(uint8_t* buffer, uint32_t length, uint32_t sequence) noexcept {
    if (length >= sizeof(PacketHeader))
        std::memcpy(buffer + offsetof(PacketHeader, sequence), &sequence, sizeof sequence);
}

void WriteHeader(uint8_t* buffer, uint32_t size, RequestType type) noexcept {
    PacketHeader* header = reinterpret_cast<PacketHeader*>(buffer);
    header->size = size;
    header->version = hostsim::kProtocolVersion;
    header->type = static_cast<uint32_t>(type);
}

// With requestLock held: a buffer lent by the simulator, or null.
uint8_t* ReserveLent(SimLinkClient& client, uint32_t length) noexcept {
    assert(requestLock.heldByThisThread());
    const InProcessLink& link = client.inProcess;
    if (!link.attached.load(std::memory_order_acquire) || !link.allocateRequest) return nullptr;
    void* lent = link.allocateRequest(link.linkId, client.connectionId.load(), length);
    if (!lent) return nullptr;
    try {
        client.externalBuffers.push_back(ExternalBuffer{lent, length});
    } catch (...) {
        // Not recorded, so it could never be sent: give it back unbuilt.
        if (link.returnRequest) link.returnRequest(link.linkId, client.connectionId.load(), lent);
        return nullptr;
    }
    return static_cast<uint8_t*>(lent);
}

}  // namespace

Reservation ReserveRequest(SimLinkClient* client, uint32_t length) noexcept {
    auto guard = requestLock.lock();
    if (!client) return {ReserveResult::NoClient, nullptr};
    if (client->HasFailed()) return {ReserveResult::LinkFailed, nullptr};

    if (uint8_t* lent = ReserveLent(*client, length)) {
        std::memset(lent, 0, length);
        StampSequence(lent, length, NextSequence(*client));
        return {ReserveResult::Reserved, lent};
    }

    RequestArea& area = client->requestArea;
    if (area.FreeRoom() < length) return {ReserveResult::Reserved, nullptr};
    uint8_t* buffer = area.writePos;  // already zero
    StampSequence(buffer, length, NextSequence(*client));
    area.writePos += length;
    return {ReserveResult::Reserved, buffer};
}

int32_t ReturnRequest(SimLinkClient* client, void* buffer, uint32_t length) noexcept {
    auto guard = requestLock.lock();
    if (!client || !buffer) return 1;

    if (const InProcessLink& link = client->inProcess; link.attached.load(std::memory_order_acquire)) {
        auto& lent = client->externalBuffers;
        auto found = std::find_if(lent.begin(), lent.end(), [&](const ExternalBuffer& entry) {
            return entry.buffer == buffer && entry.size == length;
        });
        if (found != lent.end()) {
            if (link.returnRequest) link.returnRequest(link.linkId, client->connectionId.load(), buffer);
            lent.erase(found);  // the others keep their order
            return 0;
        }
    }

    // The most recent reservation in the area. Anything that does not lie
    // inside the reserved part is refused rather than written over.
    RequestArea& area = client->requestArea;
    uint8_t* start = static_cast<uint8_t*>(buffer);
    if (start < area.start || start > area.writePos ||
        static_cast<size_t>(area.writePos - start) < length)
        return 1;
    area.writePos = start;
    std::memset(start, 0, length);
    return 0;
}

int32_t CommitRequest(SimLinkClient* client) noexcept {
    if (!client) return 1;
    // sendAtOnce is set from creation on: every committed request goes now.
    return FlushRequests(client);
}

namespace {

// FlushRequests with requestLock held. A write the channel could not start
// leaves its error in *startError.
int32_t FlushLocked(SimLinkClient* client, DWORD* startError) noexcept {
    assert(requestLock.heldByThisThread());
    if (!client) return 1;

    if (const InProcessLink& link = client->inProcess; link.attached.load(std::memory_order_acquire)) {
        for (const ExternalBuffer& entry : client->externalBuffers)
            if (link.sendRequest)
                link.sendRequest(link.linkId, client->connectionId.load(), entry.size, entry.buffer);
        client->externalBuffers.clear();  // keeps its capacity; the buffers are the simulator's now
    }

    RequestArea& area = client->requestArea;
    const uint32_t n = static_cast<uint32_t>(area.writePos - area.start);
    if (n == 0) return 1;

    // The channel copies the bytes: into the batch that waits for the next
    // write while one is in flight, else into a holder written at once.
    // What a channel that is not Open refuses is dropped.
    if (client->QueueSendBytes(area.start, n, startError) == Channel::SendOutcome::NoMemory)
        return 1;  // the requests stay for the next flush
    std::memset(area.start, 0, n);
    area.writePos = area.start;
    return 0;
}

}  // namespace

int32_t FlushRequests(SimLinkClient* client) noexcept {
    DWORD startError = 0;
    int32_t result;
    {
        auto guard = requestLock.lock();
        result = FlushLocked(client, &startError);
    }
    // The close that follows a refused write notifies the owner: never under
    // the request lock.
    if (startError != 0) client->FailStart(startError);
    return result;
}

BegunRequest BeginRequest(SimLinkClient* client, uint32_t size, RequestType type) noexcept {
    const Reservation reservation = ReserveRequest(client, size);
    if (!reservation.buffer) {
        if (reservation.result == ReserveResult::LinkFailed)
            return {FailureResult(client->failureCode.load()), nullptr};
        return {E_FAIL, nullptr};
    }
    WriteHeader(reservation.buffer, size, type);
    return {S_OK, reservation.buffer};
}

HRESULT ClientDefineDatum(SimLinkClient* client, uint32_t definitionId, const char* datumName,
                          const char* unitName, uint32_t dataType, float epsilon,
                          uint32_t datumId) {
    constexpr uint32_t kSize = sizeof(DefineDatumRequest);
    const auto started = BeginOwnerRequest<DefineDatumRequest>(client, kSize, RequestType::DefineDatum);
    if (!started.begun.buffer) return started.begun.result;

    DefineDatumRequest* request = started.record();
    request->definitionId = definitionId;
    for (auto [field, text] : {std::pair{&request->datumName, datumName},
                               std::pair{&request->unitName, unitName}}) {
        if (text && CopyFixedString(*field, text) == kTextTooLong) {
            ReturnRequest(client, started.begun.buffer, kSize);
            return static_cast<HRESULT>(kTextTooLong);
        }
    }
    request->dataType = dataType;
    request->epsilon = epsilon;
    request->datumId = datumId;
    CommitRequest(client);
    return S_OK;
}

HRESULT ClientSetObjectData(SimLinkClient* client, uint32_t definitionId, uint32_t objectId,
                            uint32_t flags, uint32_t elementCount, uint32_t elementSize,
                            const void* data) {
    const uint32_t count = elementCount == 0 ? 1 : elementCount;
    // In 64 bits: a product or a total that wraps around in 32 would reserve
    // a short buffer and copy past it.
    const uint64_t dataLength = uint64_t{count} * elementSize;
    const uint64_t total = sizeof(SetObjectDataRequest) + dataLength;
    if (total > std::numeric_limits<uint32_t>::max()) return E_FAIL;
    if (dataLength != 0 && !data) return client ? E_INVALIDARG : E_FAIL;

    const uint32_t size = static_cast<uint32_t>(total);
    const auto started = BeginOwnerRequest<SetObjectDataRequest>(client, size, RequestType::SetObjectData);
    if (!started.begun.buffer) return started.begun.result;

    if (dataLength != 0)
        std::memcpy(started.begun.buffer + sizeof(SetObjectDataRequest), data,
                    static_cast<size_t>(dataLength));
    SetObjectDataRequest* request = started.record();
    request->definitionId = definitionId;
    request->objectId = objectId;
    request->flags = flags;
    request->elementCount = count;
    request->elementSize = elementSize;
    CommitRequest(client);
    return S_OK;
}

HRESULT ClientSubscribeEvent(SimLinkClient* client, uint32_t eventId, const char* eventName) {
    constexpr uint32_t kSize = sizeof(SubscribeEventRequest);
    const auto started = BeginOwnerRequest<SubscribeEventRequest>(client, kSize, RequestType::SubscribeEvent);
    if (!started.begun.buffer) return started.begun.result;

    SubscribeEventRequest* request = started.record();
    request->eventId = eventId;
    if (eventName && CopyFixedString(request->eventName, eventName) == kTextTooLong) {
        ReturnRequest(client, started.begun.buffer, kSize);
        return static_cast<HRESULT>(kTextTooLong);
    }
    CommitRequest(client);
    return S_OK;
}

}  // namespace simlink
