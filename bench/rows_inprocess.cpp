// Rows on the attached in-process link: a request, a delivery with its
// dispatch-all, and the end-to-end answer to an event. All of it is plain
// work on one thread; none of it may call the wineserver.
//
// The client opens over the standard pipe with the lean host's window in
// this process; the raw server's reply carries a link id, so the first
// dispatch sends the handshake and the host attaches during that send. The
// group runs while no other client exists: only then does the client hand
// its dispatch routine over, and only then does dispatch-all reach this
// client alone.
#include "bench_context.h"
#include "lean_host.h"

#include "wire_server.h"

#include <atomic>
#include <cstring>

namespace bench {

namespace {

constexpr uint32_t kLinkId = 0xB0B1;
constexpr uint32_t kSetObjectData = 0xF0000010;
constexpr uint32_t kProtocolVersion = 26;

// Keeps the baselines' pointers alive, so that the compiler cannot drop an
// allocation whose block nobody looks at.
void* volatile sink;

// The unavoidable work of a request on the link: lend, zero, fill the 44
// bytes, hand over; through the host's own routines.
[[gnu::noinline]] void HostRequest(uint32_t linkId, uint32_t connectionId, uint32_t sequence) {
    auto* buffer = static_cast<uint8_t*>(LeanHost::allocate(linkId, connectionId, kRequestSize));
    std::memset(buffer, 0, kRequestSize);
    const uint32_t head[9] = {kRequestSize, kProtocolVersion, kSetObjectData, sequence, kDefinition,
                              0, 0, 1, 8};
    const double volts = 24.0;
    std::memcpy(buffer, head, sizeof head);
    std::memcpy(buffer + sizeof head, &volts, sizeof volts);
    LeanHost::send(linkId, connectionId, kRequestSize, buffer);
}

// The unavoidable work of a delivery, as the target counts it: two heap
// blocks made and freed (a holder the size of the client's, a queue node), a
// critical section entered and left, the callback called indirectly.
struct HolderShape {
    void* table;
    std::atomic<int32_t> references;
    uint8_t* data;
    uint32_t size, connectionId, external;
};
struct NodeShape {
    void* message;
    void* next;
};

CRITICAL_SECTION deliveryLock;

[[gnu::noinline]] void BareDelivery(simlink::DispatchCallback callback, void* context, uint8_t* data,
                                    uint32_t size) {
    auto* holder = new HolderShape{nullptr, {1}, data, size, 0, 1};
    auto* node = new NodeShape{holder, nullptr};
    sink = node;
    ::EnterCriticalSection(&deliveryLock);
    ::LeaveCriticalSection(&deliveryLock);
    callback(holder->data, holder->size, context);
    delete node;
    delete holder;
}

// The module's side of the raw end-to-end: reads the event, answers it.
struct RawModule {
    uint32_t linkId = 0;
    uint32_t connectionId = 0;
    uint32_t sequence = 1;
    uint64_t events = 0;
};
void RawModuleOnEvent(const void* message, uint32_t size, void* context) {
    auto* module = static_cast<RawModule*>(context);
    if (MessageKindOf(message, size) != static_cast<uint32_t>(host::MessageKind::Event)) return;
    ++module->events;
    HostRequest(module->linkId, module->connectionId, ++module->sequence);
}
simlink::DispatchCallback volatile rawModuleEntry = &RawModuleOnEvent;

// The client's side of the delivery and end-to-end rows: the host delivers
// `message` and dispatches all, `count` times. Nanoseconds for the lot.
double DeliverAndDispatch(LeanHost& host, std::vector<uint8_t>& message, uint32_t count) {
    const auto start = Clock::now();
    for (uint32_t i = 0; i < count; ++i) {
        host.Deliver(static_cast<uint32_t>(message.size()), message.data());
        host.DispatchAll();
    }
    return NanosecondsSince(start);
}

}  // namespace

void RunInProcessRows(Context& context) {
    const std::string names[] = {"request on the attached in-process link",
                                 "in-process delivery -> dispatch-all -> callback -> release",
                                 "end to end, in process"};
    bool any = false;
    for (const std::string& name : names) any = any || context.Wanted(name);
    if (!any) return;
    ::InitializeCriticalSectionAndSpinCount(&deliveryLock, 100);

    const uint32_t requests = context.Ops(200000, 2000);
    std::vector<uint8_t> message = host::BuildMessage(static_cast<uint32_t>(host::MessageKind::Event), 20);
    std::vector<uint8_t> event = host::BuildEventMessage(65, 1);

    LeanHost host;
    ClientLink link;
    std::string why;
    std::vector<ClientLink> opened;
    bool ready = host.ok();
    if (!ready) why = "the host window could not be made";
    if (ready) ready = context.OpenClient(Transport::Pipe, nullptr, kLinkId, &link, &why);
    if (ready) opened.push_back(link);
    if (ready && !host.attached()) {
        ready = false;
        why = "the link did not attach";
    }
    if (ready && host.dispatchRoutine() == nullptr) {
        ready = false;
        why = "no dispatch routine was handed over (another client was open)";
    }

    const uint32_t linkId = host.linkId();
    const uint32_t connectionId = host.connectionId();

    RowResult request = RowResult::Meta(names[0] + std::string(" (ClientSetObjectData, one float64)"),
                             "the host's own routines: lend, zero, fill 44 B, send", "request", 1.5);
    RowResult delivery = RowResult::Meta(names[1], "two heap alloc/free pairs, a critical section, an indirect call",
                              "msg", 1.5);
    RowResult endToEnd = RowResult::Meta(names[2] + std::string(": 1sec event -> ClientSetObjectData back"),
                              "raw: indirect call to the module, lend, fill, send, release", "round trip",
                              0.0);
    if (!ready) {
        for (RowResult* row : {&request, &delivery, &endToEnd}) {
            if (!context.Wanted(row->name)) continue;
            row->failure = why;
            context.Keep(std::move(*row));
        }
        context.CloseClients(opened);
        return;
    }

    uint32_t sequence = 1;
    context.Row(
        std::move(request),
        [&] {
            const uint64_t before = host.sent();
            const auto start = Clock::now();
            for (uint32_t i = 0; i < requests; ++i)
                if (FAILED(SendVoltage(link.client))) return Side::Fail("ClientSetObjectData failed");
            const double ns = NanosecondsSince(start);
            if (host.sent() - before != requests) return Side::Fail("requests did not take the link");
            return Side::Time(ns, requests);
        },
        [&] {
            const auto start = Clock::now();
            for (uint32_t i = 0; i < requests; ++i) HostRequest(linkId, connectionId, ++sequence);
            return Side::Time(NanosecondsSince(start), requests);
        });

    DispatchCount delivered;
    DispatchCount bare;
    // Stores the callback and context that dispatch-all uses from now on.
    simlink::ClientDispatch(link.client, &CountMessage, &delivered);
    context.Row(
        std::move(delivery),
        [&] {
            const uint64_t before = delivered.messages;
            const uint64_t releasedBefore = host.released();
            const double ns = DeliverAndDispatch(host, message, requests);
            if (delivered.messages - before != requests || host.released() - releasedBefore != requests)
                return Side::Fail("deliveries lost or not released");
            return Side::Time(ns, requests);
        },
        [&] {
            const auto start = Clock::now();
            for (uint32_t i = 0; i < requests; ++i)
                BareDelivery(&CountMessage, &bare, message.data(), static_cast<uint32_t>(message.size()));
            return Side::Time(NanosecondsSince(start), requests);
        });

    EchoCount echo;
    echo.client = link.client;
    simlink::ClientDispatch(link.client, &AnswerEvent, &echo);
    RawModule module{linkId, connectionId};
    context.Row(
        std::move(endToEnd),
        [&] {
            const uint64_t before = host.sent();
            const double ns = DeliverAndDispatch(host, event, requests);
            if (echo.failed || host.sent() - before != requests) return Side::Fail("answers missing");
            return Side::Time(ns, requests);
        },
        [&] {
            const auto start = Clock::now();
            for (uint32_t i = 0; i < requests; ++i) {
                rawModuleEntry(event.data(), static_cast<uint32_t>(event.size()), &module);
                LeanHost::release(linkId, connectionId, event.data());
            }
            return Side::Time(NanosecondsSince(start), requests);
        });

    context.CloseClients(opened);
    ::DeleteCriticalSection(&deliveryLock);
}

}  // namespace bench
