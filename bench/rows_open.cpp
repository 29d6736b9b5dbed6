// ClientOpen on the standard pipe against the bare round trip: CreateFileW
// with the overlapped flag, binding to the thread-pool completions, a read
// posted and the opening request written (until ClientOpen returns), and the
// reply framed (until the owner has it). Both owners wait for the reply on
// an event, the client's on its notification event: an owner that spun
// would take the processor from the threads it waits for. Both rows come from the same
// samples: each sample times one open to its return and to its reply; a
// round's figure is the median of its samples.
//
// Every sample gets a fresh peer, prepared before the timing starts. The
// clients stay open until the end of the group and are closed together: a
// close pauses for 350 ms, which has no place inside a round.
#include "bench_context.h"
#include "raw_link.h"

#include "wire_server.h"

#include <memory>

namespace bench {

namespace {

// The samples of one round. A round's figure is their median: one Wine
// spike of 10 to 20 ms would dominate a mean of a few opens.
struct OpenTimes {
    std::vector<double> returnNs;
    std::vector<double> replyNs;
    std::string failure;
};
OpenTimes Failed(std::string why) {
    OpenTimes t;
    t.failure = std::move(why);
    return t;
}
// One timed open, from its start to its return and to its reply.
struct OpenSample {
    double returnNs = 0;
    double replyNs = 0;
    std::string failure;
};

}  // namespace

void RunOpenRows(Context& context) {
    RowResult returns;
    returns.name = "ClientOpen on the standard pipe, until it returns";
    returns.baseline = "bare CreateFileW, bind, read posted, request written";
    returns.unit = "open";
    returns.targetRatio = 1.2;
    RowResult reply;
    reply.name = "ClientOpen on the standard pipe, until the reply is dispatched (owner on its event)";
    reply.baseline = "bare CreateFileW, bind, request, reply framed, an event set";
    reply.unit = "open";
    reply.targetRatio = 1.2;
    if (!context.Wanted(returns.name) && !context.Wanted(reply.name)) return;
    std::fprintf(stderr, "  %s ...\n", "ClientOpen on the standard pipe");

    const uint32_t samples = context.Ops(7, 3);
    const std::vector<uint8_t> openRequest = host::BuildOpenRequest("bench_client raw", 1);
    std::vector<ClientLink> opened;
    std::vector<std::unique_ptr<RawLink>> raws;

    // With --mark, each timed open is bracketed on its own: the peer's
    // preparation between two opens is not counted.
    uint32_t markedClient = 0, markedRaw = 0;
    auto mark = [&](const char* what, bool client) {
        if (!context.options().mark) return;
        const std::string label = std::string(client ? "client " : "baseline ") + reply.name + " / " + reply.baseline;
        Context::Mark(what, label);
        if (std::string(what) == "end")
            std::printf("mark %s ops %u\n", label.c_str(), client ? ++markedClient : ++markedRaw);
    };

    // A round of either side: each sample against a peer of its own, made
    // before `open` prepares and starts its clock.
    auto round = [&](const char* side, auto&& open) {
        if (context.options().Skips(side)) return OpenTimes{{1.0}, {1.0}, {}};
        OpenTimes t;
        for (uint32_t s = 0; s < samples; ++s) {
            Peer* peer = context.server().Listen(Transport::Pipe);
            if (peer == nullptr) return Failed(context.server().lastError());
            const OpenSample sample = open(peer);
            if (!sample.failure.empty()) return Failed(sample.failure);
            t.returnNs.push_back(sample.returnNs);
            t.replyNs.push_back(sample.replyNs);
        }
        return t;
    };
    auto clientOpen = [&](Peer* peer) {
        OpenSample sample;
        simlink::SimLinkClient* client = nullptr;
        DispatchCount count;
        HANDLE event = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
        mark("begin", true);
        const auto start = Clock::now();
        const HRESULT result = simlink::ClientOpen(&client, "bench_client", nullptr, 0, event, simlink::kNoConfiguration);
        sample.returnNs = NanosecondsSince(start);
        if (FAILED(result) || client == nullptr) {
            ::CloseHandle(event);
            return OpenSample{.failure = "ClientOpen failed"};
        }
        opened.push_back(ClientLink{client, peer, event});
        while (!count.reply) {
            if (::WaitForSingleObject(event, 5000) != WAIT_OBJECT_0 ||
                FAILED(simlink::ClientDispatch(client, &CountMessage, &count)))
                return OpenSample{.failure = "no reply"};
        }
        sample.replyNs = NanosecondsSince(start);
        mark("end", true);
        return sample;
    };
    auto rawOpen = [&](Peer*) {
        OpenSample sample;
        raws.push_back(std::make_unique<RawLink>());
        RawLink& raw = *raws.back();
        mark("begin", false);
        const auto start = Clock::now();
        const bool connected = raw.Connect(Transport::Pipe, 0, openRequest);
        sample.returnNs = NanosecondsSince(start);
        if (!connected) return OpenSample{.failure = "the raw link did not connect"};
        if (!raw.WaitForReply(5000)) return OpenSample{.failure = "no reply"};
        sample.replyNs = NanosecondsSince(start);
        mark("end", false);
        return sample;
    };
    auto clientRound = [&] { return round("client", clientOpen); };
    auto rawRound = [&] { return round("baseline", rawOpen); };

    const RoundPlan& plan = context.options().plan;
    std::string failure;
    for (int i = 0; i < plan.warmups + plan.rounds && failure.empty(); ++i) {
        OpenTimes c, b;
        if (i % 2 == 0) {
            c = clientRound();
            b = rawRound();
        } else {
            b = rawRound();
            c = clientRound();
        }
        if (!c.failure.empty() || !b.failure.empty()) {
            failure = !c.failure.empty() ? "client: " + c.failure : "baseline: " + b.failure;
            break;
        }
        if (i < plan.warmups) continue;
        const double clientReturn = RowResult::Median(c.returnNs);
        const double baseReturn = RowResult::Median(b.returnNs);
        const double clientReply = RowResult::Median(c.replyNs);
        const double baseReply = RowResult::Median(b.replyNs);
        returns.client.push_back(clientReturn);
        returns.base.push_back(baseReturn);
        returns.ratio.push_back(clientReturn / baseReturn);
        reply.client.push_back(clientReply);
        reply.base.push_back(baseReply);
        reply.ratio.push_back(clientReply / baseReply);
    }
    for (RowResult* row : {&returns, &reply}) {
        if (!failure.empty()) {
            row->failure = failure;
            row->client.clear();
            row->base.clear();
            row->ratio.clear();
        }
        context.Keep(std::move(*row));
    }
    raws.clear();
    context.CloseClients(opened);
}

}  // namespace bench
