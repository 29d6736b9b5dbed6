// link_client: a SimLink client program built against the installed client
// library. It connects to the simulator (or to the stand-in host's
// `simhost serve`), subscribes to the "1sec" system event and defines the
// battery voltage datum once the simulator has answered, and at every "1sec"
// event raises the battery voltage of the user's aircraft by 0.05 V (never
// above 24 V, as the gauge module does) and prints it. After the number of
// events asked for, or when the time allowed has run out, it closes the
// connection.
//
//   link_client [--events N] [--timeout-ms MS] [--volts V] [--config-index N]
//
// --config-index picks the "SimLink.cfg" section the client reads (0 for
// [SimLink], n for [SimLink.n]); without it no file is read and the client
// tries the simulator's standard pipe, then its published TCP ports.
//
// Exit code 0 when every event came and the connection closed cleanly, 1
// otherwise, 2 for a bad command line.
//
// The link carries no reading of simulation variables back, so the voltage
// printed is the one this program holds and writes, starting from --volts
// (12, where the stand-in host's battery starts).
//
// Threads: everything, the callback included, runs on the main thread. The
// client's own threads only queue messages and signal the event given to
// ClientOpen; ClientDispatch hands the queued messages over here.
#include <simlink/simlink.h>

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Ids of this program's own choosing: the simulator echoes the event id in
// every event message, and object data names its definition.
constexpr uint32_t kOneSecondEvent = 7;
constexpr const char* kOneSecondEventName = "1sec";
constexpr uint32_t kVoltageDefinition = 1;
constexpr const char* kVoltageDatum = "ELECTRICAL BATTERY VOLTAGE";
constexpr const char* kVoltageUnit = "Volts";

constexpr double kChargePerEvent = 0.05;
constexpr double kVoltageCeiling = 24.0;

struct Options {
    long events = 5;
    long timeoutMs = 10000;
    double volts = 12.0;
    uint32_t configIndex = simlink::kNoConfiguration;
};

// The callback's context: the one client and what the program has seen.
struct Session {
    simlink::SimLinkClient* client = nullptr;
    long eventsWanted = 0;
    long eventsSeen = 0;
    double volts = 0.0;
    HRESULT requestFailure = S_OK;  // the first request that failed, if any
};

void Remember(Session& session, const char* what, HRESULT result) {
    if (result == S_OK) return;
    std::printf("%s failed: 0x%08lX\n", what, static_cast<unsigned long>(result));
    if (session.requestFailure == S_OK) session.requestFailure = result;
}

void OnOpenReply(Session& session, uint32_t size) {
    std::printf("open reply (%u bytes): subscribing to \"%s\" as event %u, defining \"%s\" in \"%s\" as definition %u\n",
                size, kOneSecondEventName, kOneSecondEvent, kVoltageDatum, kVoltageUnit,
                kVoltageDefinition);
    Remember(session, "ClientSubscribeEvent",
             simlink::ClientSubscribeEvent(session.client, kOneSecondEvent, kOneSecondEventName));
    Remember(session, "ClientDefineDatum",
             simlink::ClientDefineDatum(session.client, kVoltageDefinition, kVoltageDatum,
                                        kVoltageUnit, simlink::kDataTypeFloat64, 0.0f,
                                        simlink::kUnassignedDatumId));
}

void OnEvent(Session& session, const void* message, uint32_t size) {
    uint32_t eventId = 0;
    if (!simlink::ReadEventId(message, size, &eventId) || eventId != kOneSecondEvent) return;
    // Events that the last dispatch still finds after the last one wanted
    // are not counted, and nothing more is written.
    if (session.eventsSeen == session.eventsWanted) return;
    ++session.eventsSeen;

    session.volts += kChargePerEvent;
    if (session.volts > kVoltageCeiling) session.volts = kVoltageCeiling;
    std::printf("event %u (\"%s\") %ld of %ld: battery voltage %.2f V\n", kOneSecondEvent,
                kOneSecondEventName, session.eventsSeen, session.eventsWanted, session.volts);
    // The client copies the value into its request before it returns.
    Remember(session, "ClientSetObjectData",
             simlink::ClientSetObjectData(session.client, kVoltageDefinition, simlink::kUserAircraft, 0, 1,
                                          sizeof session.volts, &session.volts));
}

// The DispatchCallback: on the thread that called ClientDispatch.
void OnMessage(const void* message, uint32_t size, void* context) {
    Session& session = *static_cast<Session*>(context);
    uint32_t kind = 0;
    simlink::ReadMessageKind(message, size, &kind);  // never shorter than the header
    switch (kind) {
        case static_cast<uint32_t>(simlink::MessageKind::OpenReply):
            OnOpenReply(session, size);
            break;
        case static_cast<uint32_t>(simlink::MessageKind::Event):
            OnEvent(session, message, size);
            break;
        default:
            std::printf("message of kind %u (%u bytes)\n", kind, size);
            break;
    }
    std::fflush(stdout);
}

bool ParseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const char* name = argv[i];
        if (i + 1 == argc) return false;
        const char* value = argv[++i];
        char* end = nullptr;
        if (std::strcmp(name, "--events") == 0) {
            options.events = std::strtol(value, &end, 10);
            if (options.events < 1) return false;
        } else if (std::strcmp(name, "--timeout-ms") == 0) {
            options.timeoutMs = std::strtol(value, &end, 10);
            if (options.timeoutMs < 1) return false;
        } else if (std::strcmp(name, "--volts") == 0) {
            options.volts = std::strtod(value, &end);
        } else if (std::strcmp(name, "--config-index") == 0) {
            options.configIndex = static_cast<uint32_t>(std::strtoul(value, &end, 10));
        } else {
            return false;
        }
        if (end == value || *end != '\0') return false;
    }
    return true;
}

// Dispatches whenever the client signals, until the events wanted have come,
// the connection fails, a request fails or the time runs out. True when every
// event came.
bool RunSession(Session& session, HANDLE notified, long timeoutMs) {
    const ULONGLONG deadline = ::GetTickCount64() + static_cast<ULONGLONG>(timeoutMs);
    while (session.eventsSeen < session.eventsWanted && session.requestFailure == S_OK) {
        const ULONGLONG now = ::GetTickCount64();
        if (now >= deadline) {
            std::printf("timed out after %ld ms with %ld of %ld events\n", timeoutMs,
                        session.eventsSeen, session.eventsWanted);
            return false;
        }
        // Signalled after a message is queued or when the connection fails.
        // The event resets itself; a message queued after the dispatch below
        // found the queue empty signals it again.
        ::WaitForSingleObject(notified, static_cast<DWORD>(deadline - now));
        const HRESULT dispatched = simlink::ClientDispatch(session.client, &OnMessage, &session);
        if (dispatched != S_OK) {
            const bool simulatorClosed =
                static_cast<uint32_t>(dispatched) == simlink::kStatusLinkFailed;
            std::printf("connection failed: 0x%08lX%s\n", static_cast<unsigned long>(dispatched),
                        simulatorClosed ? " (the simulator closed it)" : "");
            return false;
        }
    }
    return session.eventsSeen == session.eventsWanted;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        std::fprintf(stderr, "usage: link_client [--events N] [--timeout-ms MS] [--volts V] [--config-index N]\n");
        return 2;
    }

    // Auto-reset: one wait per burst of notifications.
    HANDLE notified = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (notified == nullptr) {
        std::printf("CreateEventW failed: %lu\n", ::GetLastError());
        return 1;
    }

    Session session;
    session.eventsWanted = options.events;
    session.volts = options.volts;
    // No window: the event alone tells this program when to dispatch.
    const HRESULT opened =
        simlink::ClientOpen(&session.client, "link_client example", nullptr, 0, notified, options.configIndex);
    if (opened != S_OK) {
        std::printf("ClientOpen failed: 0x%08lX\n", static_cast<unsigned long>(opened));
        ::CloseHandle(notified);
        return 1;
    }
    std::printf("connected\n");
    std::fflush(stdout);

    const bool allEvents = RunSession(session, notified, options.timeoutMs);

    const HRESULT closed = simlink::ClientClose(session.client);
    session.client = nullptr;  // dead after the close
    // The client touches nothing of ours once ClientClose has returned, so
    // the event can go now.
    ::CloseHandle(notified);
    if (closed != S_OK) {
        std::printf("ClientClose failed: 0x%08lX\n", static_cast<unsigned long>(closed));
        return 1;
    }
    std::printf("closed after %ld of %ld events\n", session.eventsSeen, session.eventsWanted);
    return allEvents ? 0 : 1;
}
