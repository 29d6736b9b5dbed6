// Memory per client, from heap censuses: the blocks and bytes that one more
// client on the standard pipe holds once its reply has been dispatched, and
// what a client's heap does over 10^5 messages received and dispatched.
//
// A first client takes the process's one-time costs (the thread pool's
// threads, Windows' first pipe client) so that they are not counted as a
// client's. The peer of every measured client is prepared before the first
// census, and nothing else of the benchmark allocates between two censuses.
// Five clients are measured; the median is reported with the range (another
// thread of the process, such as a thread-pool thread starting, can add to a
// census).
#include "bench_context.h"
#include "heap_census.h"
#include "raw_link.h"

#include "wire_server.h"

#include <algorithm>

namespace bench {

namespace {

// Sizes of the blocks in `after` that `before` did not have, largest first.
std::vector<uint64_t> NewBlocks(std::vector<HeapBlock>& before, const std::vector<HeapBlock>& after) {
    std::sort(before.begin(), before.end());
    std::vector<uint64_t> sizes;
    for (const HeapBlock& block : after) {
        const auto found = std::lower_bound(before.begin(), before.end(), block);
        if (found == before.end() || found->address != block.address || found->size != block.size)
            sizes.push_back(block.size);
    }
    std::sort(sizes.rbegin(), sizes.rend());
    return sizes;
}

}  // namespace

void RunMemoryRow(Context& context) {
    if (!context.Wanted("memory")) return;
    std::fprintf(stderr, "  memory per client ...\n");
    Memory& memory = context.memory;
    std::vector<ClientLink> opened;
    std::string why;

    ClientLink first;
    if (!context.OpenClient(Transport::Pipe, nullptr, 0, &first, &why)) {
        memory.failure = why;
        return;
    }
    opened.push_back(first);

    std::vector<int64_t> bytes, blocks;
    std::vector<HeapBlock> listBefore, listAfter;
    if (context.options().listBlocks) {
        listBefore.reserve(200000);
        listAfter.reserve(200000);
    }
    for (int i = 0; i < 5 && memory.failure.empty(); ++i) {
        const bool list = context.options().listBlocks && i == 0;
        Peer* peer = context.server().Listen(Transport::Pipe);
        if (peer == nullptr) {
            memory.failure = context.server().lastError();
            break;
        }
        simlink::SimLinkClient* client = nullptr;
        DispatchCount count;
        const HeapCensus before = TakeHeapCensus(list ? &listBefore : nullptr);
        const HRESULT result =
            simlink::ClientOpen(&client, "bench_client", nullptr, 0, nullptr, simlink::kNoConfiguration);
        const bool replied = SUCCEEDED(result) && client != nullptr && peer->WaitConnected(5000) &&
                             DispatchUntil(client, count, 0, 5000, true);
        const HeapCensus after = TakeHeapCensus(list ? &listAfter : nullptr);
        if (list) memory.blockSizes = NewBlocks(listBefore, listAfter);
        if (client != nullptr) opened.push_back(ClientLink{client, peer, nullptr});
        if (!replied) memory.failure = "no reply to the opening request";
        if (before.bytes < 0 || after.bytes < 0) memory.failure = "a heap could not be walked";
        bytes.push_back(after.bytes - before.bytes);
        blocks.push_back(after.blocks - before.blocks);
    }

    if (memory.failure.empty()) {
        std::sort(bytes.begin(), bytes.end());
        std::sort(blocks.begin(), blocks.end());
        memory.bytes = bytes[bytes.size() / 2];
        memory.blocks = blocks[blocks.size() / 2];
        memory.bytesMin = bytes.front();
        memory.bytesMax = bytes.back();

        // Growth: the last client receives a warm-up burst, then 10^5
        // messages, dispatched as they come.
        const ClientLink& link = opened.back();
        const Burst warmUp = MakeBurst(20, 10000, false);
        const Burst burst = MakeBurst(20, 100000, false);
        DispatchCount count;
        link.peer->StartSend(&warmUp.bytes, warmUp.chunk, warmUp.repeat);
        bool ok = DispatchUntil(link.client, count, warmUp.messages, 60000) && link.peer->Wait(10000);
        count.messages = 0;
        const HeapCensus before = TakeHeapCensus();
        link.peer->StartSend(&burst.bytes, burst.chunk, burst.repeat);
        ok = ok && DispatchUntil(link.client, count, burst.messages, 60000) && link.peer->Wait(10000);
        const HeapCensus after = TakeHeapCensus();
        if (!ok) {
            memory.failure = "messages missing";
        } else {
            memory.messages = burst.messages;
            memory.growthBytes = after.bytes - before.bytes;
            memory.growthBlocks = after.blocks - before.blocks;
        }
    }
    if (memory.failure.empty() && context.options().listBlocks) {
        // The same census around the bare link: what Wine itself keeps for
        // an overlapped pipe handle bound to the thread pool.
        Peer* peer = context.server().Listen(Transport::Pipe);
        RawLink raw;
        const std::vector<uint8_t> openRequest = host::BuildOpenRequest("bench_client raw", 1);
        if (peer != nullptr) {
            listBefore.clear();
            TakeHeapCensus(&listBefore);
            const bool replied = raw.Connect(Transport::Pipe, 0, openRequest) && raw.WaitForReply(5000);
            TakeHeapCensus(&listAfter);
            if (replied) memory.rawBlockSizes = NewBlocks(listBefore, listAfter);
        }
        raw.Close();
    }
    context.CloseClients(opened);
}

}  // namespace bench
