// Steps shared by the rows of the client benchmark: see bench_context.h.
#include "bench_context.h"

#include "wire_server.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

namespace bench {

// The callback DispatchUntil passes to ClientDispatch, with a DispatchCount as its context. The
// opening reply sets a flag and is not counted, so message targets cover only what follows it. A
// message too short to carry a kind reads as kind 0 and counts as an ordinary message.
void CountMessage(const void* message, uint32_t size, void* context) {
    auto* count = static_cast<DispatchCount*>(context);
    if (MessageKindOf(message, size) == static_cast<uint32_t>(host::MessageKind::OpenReply))
        count->reply = true;
    else
        ++count->messages;
}

void AnswerEvent(const void* message, uint32_t size, void* context) {
    auto* echo = static_cast<EchoCount*>(context);
    if (MessageKindOf(message, size) != static_cast<uint32_t>(host::MessageKind::Event)) return;
    // Counted before the answer is sent, so events includes those whose answer failed. The failed
    // flag is never cleared here: one failure marks the whole run.
    ++echo->events;
    if (FAILED(SendVoltage(echo->client))) echo->failed = true;
}

HRESULT SendVoltage(simlink::SimLinkClient* client) {
    const double volts = 24.0;
    return simlink::ClientSetObjectData(client, kDefinition, 0, 0, 1, sizeof volts, &volts);
}

// For 1000 messages of 100 bytes, 655 fit into one buffer, two repeats are needed, and the burst
// carries 1310 messages. Callers must therefore wait for burst.messages, not for the number they
// asked for. The size must not be zero, as it is a divisor.
Burst MakeBurst(uint32_t size, uint32_t messages, bool onePerWrite) {
    constexpr uint32_t kWriteLimit = 65536;
    uint32_t perBuffer = kWriteLimit / size;
    if (perBuffer > messages) perBuffer = messages;
    // A message larger than the write limit gives 0 above; one per buffer keeps the rounding
    // division below from dividing by zero.
    if (perBuffer == 0) perBuffer = 1;
    Burst burst;
    burst.repeat = (messages + perBuffer - 1) / perBuffer;
    burst.messages = static_cast<uint64_t>(perBuffer) * burst.repeat;
    const std::vector<uint8_t> one = host::BuildMessage(static_cast<uint32_t>(host::MessageKind::Event), size);
    burst.bytes.reserve(static_cast<size_t>(perBuffer) * size);
    for (uint32_t i = 0; i < perBuffer; ++i) burst.bytes.insert(burst.bytes.end(), one.begin(), one.end());
    // Only the size of the writes differs between the two modes; the bytes and the message count
    // stay the same.
    burst.chunk = onePerWrite ? size : burst.bytes.size();
    return burst;
}

// The count is not reset, so the target is a running total over all calls that share one
// DispatchCount. A target already reached returns true without dispatching. With replyOnly the
// target is ignored.
bool DispatchUntil(simlink::SimLinkClient* client, DispatchCount& count, uint64_t target,
                   DWORD timeoutMs, bool replyOnly) {
    const ULONGLONG deadline = ::GetTickCount64() + timeoutMs;
    while (replyOnly ? !count.reply : count.messages < target) {
        if (FAILED(simlink::ClientDispatch(client, &CountMessage, &count))) return false;
        // Checked between dispatches, so the timeout cannot interrupt a call in progress.
        if (::GetTickCount64() > deadline) return false;
    }
    return true;
}

// Rounds up, then applies the minimum: 2000 at scale 0.1 gives 200, while 15 gives 2 and is raised
// to the default minimum of 10. Comparing as double comes before the narrowing cast.
uint32_t Context::Ops(uint32_t nominal, uint32_t minimum) const {
    const double scaled = std::ceil(nominal * options_.scale);
    return scaled < minimum ? minimum : static_cast<uint32_t>(scaled);
}

bool Context::Wanted(const std::string& name) const {
    return options_.only.empty() || name.find(options_.only) != std::string::npos;
}

// Wraps the single row as a group of one, so that filtering, skipped sides and marks are handled
// in Rows alone.
void Context::Row(RowResult row, const std::function<Side()>& client,
                  const std::function<Side()>& baseline) {
    std::vector<RowResult> rows{std::move(row)};
    Rows(std::move(rows), [&] { return std::vector<Side>{client()}; },
         [&] { return std::vector<Side>{baseline()}; });
}

void Context::Rows(std::vector<RowResult> rows, const std::function<std::vector<Side>()>& client,
                   const std::function<std::vector<Side>()>& baseline) {
    if (rows.empty()) return;
    bool any = false;
    // One matching row is enough to run the whole group, because its rows share their rounds and
    // cannot be measured apart.
    for (const RowResult& row : rows) any = any || Wanted(row.name + " " + row.baseline);
    if (!any) return;
    // Named by the first row: with --mark, a shared stretch is counted once.
    const RowResult& named = rows.front();
    std::fprintf(stderr, "  %s / %s ...\n", named.name.c_str(), named.baseline.c_str());
    const size_t count = rows.size();
    // Stands in for a side left out by --side. It must still give one figure per row, and a
    // nonzero one, since the figures end up in ratios.
    const std::function<std::vector<Side>()> skipped = [count] {
        return std::vector<Side>(count, Side::Time(1.0, 1.0));
    };
    std::function<std::vector<Side>()> sides[2] = {options_.Skips("client") ? skipped : client,
                                                   options_.Skips("baseline") ? skipped : baseline};
    if (options_.mark) {
        const char* names[2] = {"client", "baseline"};
        for (int i = 0; i < 2; ++i) {
            if (options_.Skips(names[i])) continue;
            const std::string label = std::string(names[i]) + " " + named.name + " / " + named.baseline;
            // The wrapper holds a copy of the side it replaces. Capturing sides[i] by reference
            // would make it call itself without end.
            sides[i] = [label, run = sides[i]] {
                Mark("begin", label);
                std::vector<Side> figures = run();
                Mark("end", label);
                std::printf("mark %s ops %.0f\n", label.c_str(), figures.empty() ? 0.0 : figures.front().operations);
                return figures;
            };
        }
    }
    RunRows(rows, options_.plan, sides[0], sides[1]);
    for (RowResult& row : rows) rows_.push_back(std::move(row));
}

// A named event made and closed at once: in the wineserver's request log it
// is one create_event request carrying this name.
void Context::Mark(const char* what, const std::string& label) {
    // The label is cut to 200 characters, as the counting script cuts it.
    const std::string name = std::string("simlink_bench_mark ") + what + " " + label.substr(0, 200);
    // Widens char by char, which keeps the text intact only for ASCII labels.
    const std::wstring wide(name.begin(), name.end());
    if (HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, wide.c_str())) ::CloseHandle(event);
}

// The numbers must match the section names [SimLink.1] and [SimLink.2] that WriteTcpConfiguration
// writes.
uint32_t Context::ConfigurationIndex(Transport transport) {
    switch (transport) {
        case Transport::Pipe: return simlink::kNoConfiguration;
        case Transport::Tcp4: return 1;
        case Transport::Tcp6: return 2;
    }
    return simlink::kNoConfiguration;
}

bool Context::OpenClient(Transport transport, HANDLE event, uint32_t linkId, ClientLink* link,
                         std::string* why) {
    // The peer is prepared before ClientOpen, so that the client finds something to connect to. On
    // failure the event stays with the caller; on success it belongs to the link, and CloseClients
    // closes it.
    Peer* peer = server_.Listen(transport, linkId);
    if (peer == nullptr) {
        *why = server_.lastError();
        return false;
    }
    simlink::SimLinkClient* client = nullptr;
    const HRESULT opened = simlink::ClientOpen(&client, "bench_client", nullptr, 0, event,
                                               ConfigurationIndex(transport));
    if (FAILED(opened) || client == nullptr) {
        char text[64];
        std::snprintf(text, sizeof text, "ClientOpen gave 0x%08lX", static_cast<unsigned long>(opened));
        *why = text;
        return false;
    }
    // A counter of its own keeps the opening reply out of the row's figures.
    DispatchCount count;
    if (!peer->WaitConnected(5000) || !DispatchUntil(client, count, 0, 5000, true)) {
        *why = "no reply to the opening request";
        // The link has not been filled in yet, so the caller could not close this client.
        simlink::ClientClose(client);
        return false;
    }
    *link = ClientLink{client, peer, event};
    return true;
}

void Context::CloseClients(std::vector<ClientLink>& links) {
    // links.back() below needs at least one element.
    if (links.empty()) return;
    std::vector<std::thread> closing;
    for (size_t i = 0; i + 1 < links.size(); ++i)
        closing.emplace_back([client = links[i].client] { simlink::ClientClose(client); });
    // All the others must be finished before the last close starts, or it would not be the last.
    for (std::thread& t : closing) t.join();
    simlink::ClientClose(links.back().client);
    for (ClientLink& link : links)
        if (link.event) ::CloseHandle(link.event);
    links.clear();
}

bool Context::WriteTcpConfiguration(std::string* why) {
    wchar_t temp[MAX_PATH];
    wchar_t current[MAX_PATH];
    if (::GetTempPathW(MAX_PATH, temp) == 0 || ::GetCurrentDirectoryW(MAX_PATH, current) == 0) {
        *why = "no temporary folder";
        return false;
    }
    // GetTempPathW ends its result with a backslash, so no separator is added. The process id
    // keeps runs that overlap apart.
    configFolder_ = std::wstring(temp) + L"simlink_bench_" + std::to_wstring(::GetCurrentProcessId());
    ::CreateDirectoryW(configFolder_.c_str(), nullptr);
    const std::wstring file = configFolder_ + L"\\SimLink.cfg";
    // The result of CreateDirectoryW is not tested: a folder that already exists is fine, and one
    // that could not be made shows up here.
    FILE* out = _wfopen(file.c_str(), L"w");
    if (out == nullptr) {
        *why = "cannot write SimLink.cfg";
        return false;
    }
    std::fprintf(out, "[SimLink.1]\nProtocol=IPv4\nAddress=127.0.0.1\nPort=%u\n",
                 static_cast<unsigned>(server_.port4()));
    std::fprintf(out, "[SimLink.2]\nProtocol=IPv6\nAddress=::1\nPort=%u\n",
                 static_cast<unsigned>(server_.port6()));
    std::fclose(out);
    previousFolder_ = current;
    if (!::SetCurrentDirectoryW(configFolder_.c_str())) {
        *why = "cannot enter the configuration folder";
        return false;
    }
    return true;
}

void Context::RemoveTcpConfiguration() {
    if (configFolder_.empty()) return;
    // Has to come first, since Windows does not remove a folder that is the process's current
    // directory.
    if (!previousFolder_.empty()) ::SetCurrentDirectoryW(previousFolder_.c_str());
    ::DeleteFileW((configFolder_ + L"\\SimLink.cfg").c_str());
    ::RemoveDirectoryW(configFolder_.c_str());
    // Makes a second call do nothing.
    configFolder_.clear();
}

}  // namespace bench
