// Rows over a byte stream (the standard pipe, TCP on IPv4 or IPv6): receive,
// send and end to end, each against the raw baseline of raw_link.h fed by the
// same peer of the raw server.
//
// Connections live for the whole group: the client whose owner dispatches
// (no notification), the client whose owner waits on its event, the raw
// overlapped link and the raw blocking link. Each has a peer of its own.
#include "bench_context.h"
#include "raw_link.h"

#include "wire_server.h"

#include <memory>

namespace bench {

namespace {

constexpr DWORD kStretchTimeoutMs = 60000;

// One stretch of the client's receive path: the peer writes the burst, the
// owner dispatches until every message has reached its callback.
Side ClientReceive(const ClientLink& link, const Burst& burst, bool onEvent) {
    DispatchCount count;
    const ULONGLONG deadline = ::GetTickCount64() + kStretchTimeoutMs;
    const auto start = Clock::now();
    link.peer->StartSend(&burst.bytes, burst.chunk, burst.repeat);
    while (count.messages < burst.messages) {
        if (onEvent && ::WaitForSingleObject(link.event, 5000) != WAIT_OBJECT_0)
            return Side::Fail("no notification");
        if (FAILED(simlink::ClientDispatch(link.client, &CountMessage, &count)))
            return Side::Fail("dispatch reported a failure");
        if (::GetTickCount64() > deadline) return Side::Fail("messages missing");
    }
    const double ns = NanosecondsSince(start);
    if (!link.peer->Wait(10000)) return Side::Fail("the sender did not finish");
    return Side::Time(ns, static_cast<double>(burst.messages));
}

Side RawReceive(RawLink& link, Peer& peer, const Burst& burst, bool spin = false) {
    link.ExpectMessages(burst.messages);
    const auto start = Clock::now();
    peer.StartSend(&burst.bytes, burst.chunk, burst.repeat);
    if (!(spin ? link.SpinForMessages(kStretchTimeoutMs) : link.WaitMessages(kStretchTimeoutMs)))
        return Side::Fail("messages missing");
    const double ns = NanosecondsSince(start);
    if (!peer.Wait(10000)) return Side::Fail("the sender did not finish");
    return Side::Time(ns, static_cast<double>(burst.messages));
}

// Requests written back to back, until the peer has read every byte.
Side ClientSend(const ClientLink& link, uint32_t requests) {
    link.peer->StartReceive(static_cast<uint64_t>(requests) * kRequestSize);
    const auto start = Clock::now();
    for (uint32_t i = 0; i < requests; ++i)
        if (FAILED(SendVoltage(link.client))) return Side::Fail("ClientSetObjectData failed");
    if (!link.peer->Wait(kStretchTimeoutMs)) return Side::Fail("requests missing");
    return Side::Time(NanosecondsSince(start), requests);
}

// The same bytes from a raw writer that coalesces them: `copies` holds a
// write's worth of requests (at most 64 KiB), written `writes` times.
Side RawSend(RawLink& link, Peer& peer, const std::vector<uint8_t>& copies, uint32_t writes, uint32_t requests) {
    peer.StartReceive(static_cast<uint64_t>(writes) * copies.size());
    const auto start = Clock::now();
    if (!link.StartWrites(&copies, writes)) return Side::Fail("write refused");
    if (!peer.Wait(kStretchTimeoutMs)) return Side::Fail("requests missing");
    const double ns = NanosecondsSince(start);
    // The last completion, before the next stretch may start writing.
    if (!link.WaitWrites(5000)) return Side::Fail("write completion missing");
    return Side::Time(ns, requests);
}

Side SyncSend(RawSyncLink& link, Peer& peer, const std::vector<uint8_t>& request, uint32_t requests) {
    peer.StartReceive(static_cast<uint64_t>(requests) * request.size());
    const auto start = Clock::now();
    if (!link.WriteRepeated(request, requests)) return Side::Fail("write failed");
    if (!peer.Wait(kStretchTimeoutMs)) return Side::Fail("requests missing");
    return Side::Time(NanosecondsSince(start), requests);
}

// The peer sends an event and waits for the request that answers it, `rounds` times.
Side ClientEcho(const ClientLink& link, const std::vector<uint8_t>& event, uint32_t rounds, bool onEvent) {
    EchoCount echo;
    echo.client = link.client;
    const ULONGLONG deadline = ::GetTickCount64() + kStretchTimeoutMs;
    const auto start = Clock::now();
    link.peer->StartPingPong(&event, kRequestSize, rounds);
    while (echo.events < rounds) {
        if (onEvent && ::WaitForSingleObject(link.event, 5000) != WAIT_OBJECT_0)
            return Side::Fail("no notification");
        if (FAILED(simlink::ClientDispatch(link.client, &AnswerEvent, &echo)) || echo.failed)
            return Side::Fail("dispatch or request failed");
        if (::GetTickCount64() > deadline) return Side::Fail("events missing");
    }
    if (!link.peer->Wait(10000)) return Side::Fail("answers missing");
    return Side::Time(NanosecondsSince(start), rounds);
}

Side RawEcho(RawLink& link, Peer& peer, const std::vector<uint8_t>& event,
             const std::vector<uint8_t>& answer, uint32_t rounds) {
    link.ExpectMessages(rounds);
    link.SetAutoReply(&answer);
    const auto start = Clock::now();
    peer.StartPingPong(&event, answer.size(), rounds);
    const bool done = peer.Wait(kStretchTimeoutMs);
    const double ns = NanosecondsSince(start);
    link.SetAutoReply(nullptr);
    if (!done) return Side::Fail("answers missing");
    if (!link.WaitWriteIdle(5000)) return Side::Fail("write completion missing");
    return Side::Time(ns, rounds);
}


}  // namespace

void RunStreamRows(Context& context, Transport transport) {
    const std::string where = TransportName(transport);
    const std::string rawLoop = "raw overlapped 2 KiB read loop that only frames";
    constexpr double kReceiveTarget = 1.0 / 0.9;  // >= 0.9x the raw loop's messages per second
    // 20 B back to back with a dispatching owner: at most 1.25x the raw loop.
    constexpr double kSmallReceiveTarget = 1.25;
    constexpr double kSendTarget = 1.0 / 0.9;

    const Burst small = MakeBurst(20, context.Ops(40000, 2000), false);
    const Burst smallForEvent = MakeBurst(20, context.Ops(10000, 1000), false);
    const Burst large = MakeBurst(1024, context.Ops(4000, 200), false);
    const Burst onePerWrite = MakeBurst(20, context.Ops(2000, 200), true);
    // Requests sent back to back leave coalesced, as many as fit 64 KiB in a
    // write: the raw writer writes the same bytes in writes of as many.
    const uint32_t sendWrites = (context.Ops(2000, 200) + kRequestsPerWrite - 1) / kRequestsPerWrite;
    const uint32_t requests = sendWrites * (context.Ops(2000, 200) / sendWrites);
    const uint32_t echoes = context.Ops(300, 30);
    const std::vector<uint8_t> event = host::BuildEventMessage(65, 1);
    const double volts = 24.0;
    const std::vector<uint8_t> request =
        host::BuildSetObjectDataRequest(2, kDefinition, 0, 0, 1, sizeof volts, &volts);
    const std::vector<uint8_t> openRequest = host::BuildOpenRequest("bench_client raw", 1);
    std::vector<uint8_t> requestCopies;
    for (uint32_t i = 0; i < requests / sendWrites; ++i)
        requestCopies.insert(requestCopies.end(), request.begin(), request.end());

    struct Planned {
        RowResult row;
        std::function<Side()> client, baseline;
    };
    std::vector<Planned> plan;
    ClientLink dispatching, waiting;
    RawLink raw;
    RawSyncLink sync;
    Peer* rawPeer = nullptr;
    Peer* syncPeer = nullptr;

    plan.push_back({RowResult::Meta("receive, " + where + ", 20 B back to back, owner dispatching", rawLoop, "msg",
                         kSmallReceiveTarget),
                    [&] { return ClientReceive(dispatching, small, false); },
                    [&] { return RawReceive(raw, *rawPeer, small); }});
    // Pipe only, no target: how much of the dispatching owner's ratio is a
    // processor kept busy, whatever it runs.
    const std::string spinning = rawLoop + ", its owner spinning on the count";
    if (transport == Transport::Pipe)
        plan.push_back({RowResult::Meta("receive, pipe, 20 B back to back, owner dispatching", spinning, "msg", 0.0),
                        [&] { return ClientReceive(dispatching, small, false); },
                        [&] { return RawReceive(raw, *rawPeer, small, true); }});
    plan.push_back({RowResult::Meta("receive, " + where + ", 20 B back to back, owner waiting on its event", rawLoop,
                         "msg", 0.0),
                    [&] { return ClientReceive(waiting, smallForEvent, true); },
                    [&] { return RawReceive(raw, *rawPeer, smallForEvent); }});
    plan.push_back({RowResult::Meta("receive, " + where + ", 1 KiB back to back, owner dispatching", rawLoop, "msg",
                         kReceiveTarget),
                    [&] { return ClientReceive(dispatching, large, false); },
                    [&] { return RawReceive(raw, *rawPeer, large); }});
    if (transport == Transport::Pipe)
        plan.push_back({RowResult::Meta("receive, pipe, 1 KiB back to back, owner dispatching", spinning, "msg", 0.0),
                        [&] { return ClientReceive(dispatching, large, false); },
                        [&] { return RawReceive(raw, *rawPeer, large, true); }});
    plan.push_back({RowResult::Meta("receive, " + where + ", 20 B one per server write, owner dispatching", rawLoop,
                         "msg", kReceiveTarget),
                    [&] { return ClientReceive(dispatching, onePerWrite, false); },
                    [&] { return RawReceive(raw, *rawPeer, onePerWrite); }});
    plan.push_back({RowResult::Meta("send, " + where + ", ClientSetObjectData of one float64",
                         "raw blocking write loop", "request", 0.0),
                    [&] { return ClientSend(dispatching, requests); },
                    [&] { return SyncSend(sync, *syncPeer, request, requests); }});
    plan.push_back({RowResult::Meta("send, " + where + ", ClientSetObjectData of one float64",
                         "raw writer on thread-pool completions that coalesces the same bytes, one write in flight",
                         "request", kSendTarget),
                    [&] { return ClientSend(dispatching, requests); },
                    [&] { return RawSend(raw, *rawPeer, requestCopies, sendWrites, requests); }});
    if (transport == Transport::Pipe) {
        const std::string pingPong = "raw ping-pong, 24 B event / 44 B request, thread-pool completions";
        plan.push_back({RowResult::Meta("end to end, pipe: 1sec event -> ClientSetObjectData back, owner on its event",
                             pingPong, "round trip", 0.0),
                        [&] { return ClientEcho(waiting, event, echoes, true); },
                        [&] { return RawEcho(raw, *rawPeer, event, request, echoes); }});
        plan.push_back({RowResult::Meta("end to end, pipe: 1sec event -> ClientSetObjectData back, owner dispatching",
                             pingPong, "round trip", 0.0),
                        [&] { return ClientEcho(dispatching, event, echoes, false); },
                        [&] { return RawEcho(raw, *rawPeer, event, request, echoes); }});
    }

    bool any = false;
    for (const Planned& p : plan) any = any || context.Wanted(p.row.name + " " + p.row.baseline);
    if (!any) return;

    std::string why;
    const uint16_t port = transport == Transport::Tcp4   ? context.server().port4()
                          : transport == Transport::Tcp6 ? context.server().port6()
                                                         : 0;
    std::vector<ClientLink> opened;
    bool ready = true;
    if (transport != Transport::Pipe && port == 0) {
        why = "no " + where + " loopback listener";
        ready = false;
    }
    if (ready) ready = context.OpenClient(transport, nullptr, 0, &dispatching, &why);
    if (ready) opened.push_back(dispatching);
    if (ready) {
        HANDLE notification = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
        ready = context.OpenClient(transport, notification, 0, &waiting, &why);
        if (ready)
            opened.push_back(waiting);
        else
            ::CloseHandle(notification);
    }
    if (ready) {
        rawPeer = context.server().Listen(transport);
        ready = rawPeer != nullptr && raw.Connect(transport, port, openRequest) &&
                rawPeer->WaitConnected(5000) && raw.WaitForReply(5000);
        if (!ready) why = "the raw overlapped link did not connect";
    }
    if (ready) {
        syncPeer = context.server().Listen(transport);
        ready = syncPeer != nullptr && sync.Connect(transport, port, openRequest) &&
                syncPeer->WaitConnected(5000);
        if (!ready) why = "the raw blocking link did not connect";
    }

    if (ready && transport == Transport::Pipe) {
        // What an owner pays to find nothing queued: the dispatching owner's
        // loop runs this between messages.
        DispatchCount none;
        const uint32_t calls = context.Ops(200000, 1000);
        const auto start = Clock::now();
        for (uint32_t i = 0; i < calls; ++i) simlink::ClientDispatch(dispatching.client, &CountMessage, &none);
        context.unitCosts.push_back("ClientDispatch on a client with nothing queued: " +
                                    FormatTime(NanosecondsSince(start) / calls));
    }

    for (Planned& p : plan) {
        if (ready) {
            context.Row(std::move(p.row), p.client, p.baseline);
        } else if (context.Wanted(p.row.name + " " + p.row.baseline)) {
            p.row.failure = why;
            context.Keep(std::move(p.row));
        }
    }
    raw.Close();
    context.CloseClients(opened);
}

}  // namespace bench
