// The send path under load, on the standard pipe: the two-way flood (the
// peer writes events back to back while it reads what comes back; the owner
// dispatches and answers every event with ClientSetObjectData), the send
// queue's drain once a peer that read nothing for a while reads again, the
// memory that queue held at its peak, and a long flood's lag (how long after
// its last event the peer has read the last answer).
//
// The baseline is a raw writer that coalesces the same bytes: the thread-pool
// link of raw_link.h, which answers every framed event and writes the
// answers owed in one write of up to 64 KiB, one write in flight, from a
// buffer of ready copies (no work per answer at all).
#include "bench_context.h"
#include "heap_census.h"
#include "raw_link.h"

#include "wire_server.h"

#include <cstdarg>
#include <cstdio>

namespace bench {

namespace {

constexpr uint32_t kEventSize = 24;      // an event message of the host's, as "1sec" is
constexpr DWORD kStretchTimeoutMs = 120000;

std::vector<Side> Failed(const std::string& why) { return {Side::Fail(why), Side::Fail(why)}; }

uint32_t EventsPerBuffer(const Burst& events) {
    return static_cast<uint32_t>(events.messages / events.repeat);
}

// The flood, timed to the owner's last answer sent and to the peer's last
// answer read: {read, sent}.
std::vector<Side> ClientFlood(const ClientLink& link, const Burst& events) {
    EchoCount echo;
    echo.client = link.client;
    const ULONGLONG deadline = ::GetTickCount64() + kStretchTimeoutMs;
    const auto start = Clock::now();
    link.peer->StartFlood(&events.bytes, EventsPerBuffer(events), kRequestSize, events.repeat, 0);
    while (echo.events < events.messages) {
        if (FAILED(simlink::ClientDispatch(link.client, &AnswerEvent, &echo)) || echo.failed)
            return Failed("dispatch or request failed");
        if (::GetTickCount64() > deadline) return Failed("events missing");
    }
    const double sentNs = NanosecondsSince(start);
    if (!link.peer->Wait(kStretchTimeoutMs)) return Failed("requests missing");
    const double readNs = NanosecondsSince(start);
    const double n = static_cast<double>(events.messages);
    return {Side::Time(readNs, n), Side::Time(sentNs, n)};
}

std::vector<Side> RawFlood(RawLink& link, Peer& peer, const Burst& events,
                           const std::vector<uint8_t>& answer) {
    link.ExpectMessages(events.messages);
    link.SetAutoReply(&answer, kRequestsPerWrite);
    const auto start = Clock::now();
    peer.StartFlood(&events.bytes, EventsPerBuffer(events), answer.size(), events.repeat, 0);
    const bool framed = link.WaitMessages(kStretchTimeoutMs);
    const double sentNs = NanosecondsSince(start);
    const bool read = framed && peer.Wait(kStretchTimeoutMs);
    const double readNs = NanosecondsSince(start);
    link.SetAutoReply(nullptr);
    if (!framed) return Failed("events missing");
    if (!read) return Failed("answers missing");
    if (!link.WaitWriteIdle(5000)) return Failed("write completion missing");
    const double n = static_cast<double>(events.messages);
    return {Side::Time(readNs, n), Side::Time(sentNs, n)};
}

// `requests` requests queued while the peer reads nothing (it has no job),
// then timed from the moment it reads until it has read them all.
Side ClientDrain(const ClientLink& link, uint32_t requests) {
    for (uint32_t i = 0; i < requests; ++i)
        if (FAILED(SendVoltage(link.client))) return Side::Fail("ClientSetObjectData failed");
    const auto start = Clock::now();
    link.peer->StartReceive(static_cast<uint64_t>(requests) * kRequestSize);
    if (!link.peer->Wait(kStretchTimeoutMs)) return Side::Fail("requests missing");
    return Side::Time(NanosecondsSince(start), requests);
}

// The same bytes from the raw writer: `copies` holds a write's worth of
// requests, written `writes` times, one write in flight.
Side RawDrain(RawLink& link, Peer& peer, const std::vector<uint8_t>& copies, uint32_t writes,
              uint32_t requests) {
    if (!link.StartWrites(&copies, writes)) return Side::Fail("write refused");
    const auto start = Clock::now();
    peer.StartReceive(static_cast<uint64_t>(writes) * copies.size());
    if (!peer.Wait(kStretchTimeoutMs)) return Side::Fail("requests missing");
    const double ns = NanosecondsSince(start);
    if (!link.WaitWrites(5000)) return Side::Fail("write completion missing");
    return Side::Time(ns, requests);
}

#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
std::string Figure(const char* format, ...) {
    char text[320];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    return text;
}

// The heap the client's send queue holds with `requests` queued behind a
// peer that reads nothing, and what is left once the peer has read them.
void MeasureQueuePeak(Context& context, const ClientLink& link, uint32_t requests) {
    const HeapCensus before = TakeHeapCensus();
    for (uint32_t i = 0; i < requests; ++i) {
        if (FAILED(SendVoltage(link.client))) {
            context.sendQueueLines.push_back("send queue at its peak: not measured: ClientSetObjectData failed");
            return;
        }
    }
    const HeapCensus peak = TakeHeapCensus();
    link.peer->StartReceive(static_cast<uint64_t>(requests) * kRequestSize);
    const bool drained = link.peer->Wait(kStretchTimeoutMs);
    ::Sleep(100);  // the last write's completion
    const HeapCensus after = TakeHeapCensus();
    if (!drained || before.bytes < 0 || peak.bytes < 0 || after.bytes < 0) {
        context.sendQueueLines.push_back("send queue at its peak: not measured: a heap walk failed or requests are missing");
        return;
    }
    const double payload = static_cast<double>(requests) * kRequestSize;
    const double held = static_cast<double>(peak.bytes - before.bytes);
    context.sendQueueLines.push_back(
        Figure("send queue at its peak (heap walk, %.0f requests of 44 B queued behind a peer that reads "
               "nothing): %.0f bytes in %.0f heap blocks, %.2f times the request bytes",
               static_cast<double>(requests), held, static_cast<double>(peak.blocks - before.blocks), held / payload));
    context.sendQueueLines.push_back(Figure("  once the peer has read them: %.0f bytes in %.0f blocks left",
                                            static_cast<double>(after.bytes - before.bytes),
                                            static_cast<double>(after.blocks - before.blocks)));
}

// A flood by duration: how far the peer's reading lags behind its writing.
void MeasureFloodLag(Context& context, const ClientLink& link, const Burst& events, DWORD durationMs) {
    EchoCount echo;
    echo.client = link.client;
    Peer& peer = *link.peer;
    peer.StartFlood(&events.bytes, EventsPerBuffer(events), kRequestSize, 0, durationMs);
    const ULONGLONG deadline = ::GetTickCount64() + durationMs + kStretchTimeoutMs;
    while (!peer.floodWritten() || echo.events < peer.floodMessages()) {
        if (FAILED(simlink::ClientDispatch(link.client, &AnswerEvent, &echo)) || echo.failed ||
            ::GetTickCount64() > deadline) {
            context.sendQueueLines.push_back("two-way flood by duration: not measured: dispatch failed or events missing");
            return;
        }
    }
    if (!peer.Wait(kStretchTimeoutMs)) {
        context.sendQueueLines.push_back(
            Figure("two-way flood of %.1f s: %.0f events written and answered, %.0f requests read by the end of "
                   "the writes, %.0f within %.0f s after it (target: all within 2 s: short)",
                   peer.floodWriteSeconds(), static_cast<double>(peer.floodMessages()),
                   static_cast<double>(peer.floodReadAtWriteEnd()) / kRequestSize,
                   static_cast<double>(peer.floodBytesRead()) / kRequestSize, kStretchTimeoutMs / 1000.0));
        return;
    }
    const double written = static_cast<double>(peer.floodMessages());
    const double readAtEnd = static_cast<double>(peer.floodReadAtWriteEnd()) / kRequestSize;
    const double lag = peer.floodReadSeconds() - peer.floodWriteSeconds();
    context.sendQueueLines.push_back(
        Figure("two-way flood of %.1f s: %.0f events written and answered, %.0f requests read by the end of the "
               "writes, the last one %.2f s after it",
               peer.floodWriteSeconds(), written, readAtEnd, lag) +
        (lag <= 2.0 ? " (target <= 2 s: met)" : " (target <= 2 s: short)"));
    context.sendQueueLines.push_back(
        Figure("  requests read per second over the flood: %.0f; events per second: %.0f",
               written / peer.floodReadSeconds(), written / peer.floodWriteSeconds()));
}

}  // namespace

void RunFloodRows(Context& context) {
    const std::string coalescing =
        "raw writer that coalesces the same bytes (thread-pool completions, answers owed in one write of up to "
        "64 KiB, one in flight)";
    constexpr double kTarget = 1.0 / 0.9;  // >= 0.9x the raw writer's requests per second
    const Burst events = MakeBurst(kEventSize, context.Ops(20000, 2000), false);
    const double volts = 24.0;
    const std::vector<uint8_t> request =
        host::BuildSetObjectDataRequest(2, kDefinition, 0, 0, 1, sizeof volts, &volts);
    const uint32_t perWrite = kRequestsPerWrite;
    std::vector<uint8_t> copies;
    for (uint32_t i = 0; i < perWrite; ++i) copies.insert(copies.end(), request.begin(), request.end());
    const uint32_t drainWrites = context.Ops(14, 2);
    const uint32_t drained = drainWrites * perWrite;

    std::vector<RowResult> flood{
        RowResult::Meta("two-way flood, pipe: 24 B events back to back, each answered with ClientSetObjectData "
                        "(owner dispatching), until the peer has read every request",
                        coalescing, "request", kTarget),
        RowResult::Meta("two-way flood, pipe: the same, until the owner has sent every request", coalescing,
                        "request", 0.0)};
    RowResult drain = RowResult::Meta(
        "send queue drain, pipe: ClientSetObjectData requests queued behind a peer that read nothing, until it "
        "has read them all",
        coalescing, "request", kTarget);
    const bool lines = context.Wanted("send queue") || context.Wanted("two-way flood");
    bool any = lines;
    for (const RowResult& row : flood) any = any || context.Wanted(row.name + " " + row.baseline);
    any = any || context.Wanted(drain.name + " " + drain.baseline);
    if (!any) return;

    std::string why;
    std::vector<ClientLink> opened;
    ClientLink client;
    RawLink raw;
    Peer* rawPeer = nullptr;
    bool ready = context.OpenClient(Transport::Pipe, nullptr, 0, &client, &why);
    if (ready) opened.push_back(client);
    if (ready) {
        rawPeer = context.server().Listen(Transport::Pipe);
        ready = rawPeer != nullptr && raw.Connect(Transport::Pipe, 0, host::BuildOpenRequest("bench_client raw", 1)) &&
                rawPeer->WaitConnected(5000) && raw.WaitForReply(5000);
        if (!ready) why = "the raw link did not connect";
    }
    if (!ready) {
        for (RowResult& row : flood) row.failure = why;
        drain.failure = why;
        for (RowResult& row : flood) context.Keep(std::move(row));
        context.Keep(std::move(drain));
        context.CloseClients(opened);
        return;
    }

    context.Rows(std::move(flood), [&] { return ClientFlood(client, events); },
                 [&] { return RawFlood(raw, *rawPeer, events, request); });
    context.Row(std::move(drain), [&] { return ClientDrain(client, drained); },
                [&] { return RawDrain(raw, *rawPeer, copies, drainWrites, drained); });
    if (lines && context.options().side.empty()) {
        std::fprintf(stderr, "  send queue at its peak, and a flood by duration ...\n");
        MeasureQueuePeak(context, client, drained);
        const double seconds = 30.0 * context.options().scale;
        MeasureFloodLag(context, client, events, static_cast<DWORD>(1000 * (seconds < 2.0 ? 2.0 : seconds)));
    }
    raw.Close();
    context.CloseClients(opened);
}

}  // namespace bench
