#include "transport_fixture.h"

#include "no_client_left.h"

#include <cstdlib>
#include <thread>

namespace transport_test {

using simlink::Channel;
using simlink::ChannelFailure;
using simlink::ChannelTransport;

// ---- TestChannel ----

void TestChannel::ResetConnection() {
    Channel::ResetConnection();
    MarkOpen();
}

void TestChannel::Close(ChannelFailure kind, uint32_t code) {
    bool free = true;
    const DWORD lastSystemError = ::GetLastError();  // the probe must not disturb what Close records
    if (probeSendLock && sendLockReady()) {
        // A thread of its own tries the lock: if this thread holds it, the
        // probe blocks until the caller lets go, after Close has returned.
        // The probe's reference keeps the lock alive until it is done.
        auto taken = std::make_shared<std::atomic<bool>>(false);
        AddReference();
        std::thread probe([this, taken] {
            { auto guard = sendLock->lock(); }
            // The inner scope has already let the lock go, so the flag means taken and freed
            // again, and Release runs without the lock held.
            taken->store(true);
            Release();
        });
        // On a timeout the probe is still blocked on a lock this thread may hold, so joining it
        // could hang for good; it is detached instead. The shared flag is captured by value and
        // outlives this call for that late store.
        free = WaitUntil([&] { return taken->load(); }, 2s);
        if (free)
            probe.join();
        else
            probe.detach();
        ::SetLastError(lastSystemError);
        ::WSASetLastError(static_cast<int>(lastSystemError));
    }
    // The base Close runs before mutex_ is taken, so nothing it calls runs under that lock, and a
    // close seen through Closes() has already been through the base.
    Channel::Close(kind, code);
    std::lock_guard<std::mutex> guard(mutex_);
    closes_.push_back({kind, code, free});
}

int32_t TestChannel::OnMessage(simlink::MessageAssembly& message) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        messages_.emplace_back(message.data, message.data + message.size);
        // Taken over, as the client does: the framer allocates anew.
        std::free(message.data);
        message = simlink::MessageAssembly{};
    }
    // mutex_ is free again here: the callback may call Messages() or Closes() on this channel,
    // which would deadlock on the non-recursive mutex otherwise.
    if (afterMessage) afterMessage(*this);
    return 0;
}

std::vector<std::vector<uint8_t>> TestChannel::Messages() {
    std::lock_guard<std::mutex> guard(mutex_);
    return messages_;
}

std::vector<CloseRecord> TestChannel::Closes() {
    std::lock_guard<std::mutex> guard(mutex_);
    return closes_;
}

size_t TestChannel::FailureCloses() {
    size_t failures = 0;
    // Closes() returns a copy, so the count runs over a snapshot without holding the lock.
    for (const CloseRecord& close : Closes())
        if (close.kind != ChannelFailure::None) ++failures;
    return failures;
}

// ---- FakeIo ----

FakeIo* FakeIo::current = nullptr;

namespace {

DWORD StartFake(OVERLAPPED* overlapped, bool isSend, const void* data, DWORD size) {
    FakeIo& io = *FakeIo::current;
    FakeOperation operation{overlapped, isSend, {}, data, false};
    if (isSend) {
        const auto* bytes = static_cast<const uint8_t*>(data);
        // The bytes are copied at the call, so later changes to the caller's buffer do not show;
        // the original address is kept beside them in data.
        operation.bytes.assign(bytes, bytes + size);
    }
    // Error 0 is logged as uncompleted too: a call that succeeds at once still gets its completion
    // from the test through Complete.
    const DWORD error = isSend ? io.writeError : io.readError;
    // A call refused at once leaves nothing to complete.
    if (error == 0 || error == ERROR_IO_PENDING) io.operations.push_back(std::move(operation));
    return error;
}

BOOL WINAPI FakeReadFile(HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED overlapped) {
    const DWORD error = StartFake(overlapped, false, nullptr, 0);
    ::SetLastError(error);
    // ReadFile's convention: a pending read returns FALSE with ERROR_IO_PENDING as the last error,
    // and only error 0 gives TRUE.
    return error == 0;
}

BOOL WINAPI FakeWriteFile(HANDLE, LPCVOID data, DWORD size, LPDWORD, LPOVERLAPPED overlapped) {
    const DWORD error = StartFake(overlapped, true, data, size);
    ::SetLastError(error);
    return error == 0;
}

int WSAAPI FakeWsaRecv(SOCKET, LPWSABUF, DWORD, LPDWORD, LPDWORD, LPWSAOVERLAPPED overlapped,
                       LPWSAOVERLAPPED_COMPLETION_ROUTINE) {
    const DWORD error = StartFake(overlapped, false, nullptr, 0);
    ::WSASetLastError(static_cast<int>(error));
    // Winsock reports the other way round from ReadFile: 0 is success, and a pending receive is
    // SOCKET_ERROR with the reason in the Winsock error.
    return error == 0 ? 0 : SOCKET_ERROR;
}

int WSAAPI FakeWsaSend(SOCKET, LPWSABUF buffers, DWORD, LPDWORD, DWORD, LPWSAOVERLAPPED overlapped,
                       LPWSAOVERLAPPED_COMPLETION_ROUTINE) {
    const DWORD error = StartFake(overlapped, true, buffers->buf, buffers->len);
    ::WSASetLastError(static_cast<int>(error));
    return error == 0 ? 0 : SOCKET_ERROR;
}

}  // namespace

FakeIo::FakeIo() {
    current = this;
    simlink::osCalls.readFile = &FakeReadFile;
    simlink::osCalls.writeFile = &FakeWriteFile;
    simlink::osCalls.wsaRecv = &FakeWsaRecv;
    simlink::osCalls.wsaSend = &FakeWsaSend;
}

FakeIo::~FakeIo() {
    simlink::osCalls = simlink::DefaultOsCalls();
    current = nullptr;
}

void FakeIo::Open(Channel& channel, bool disableNagle) {
    HANDLE standIn = channel.transport == ChannelTransport::Pipe
                         ? ::CreateEventW(nullptr, TRUE, FALSE, nullptr)
                         : reinterpret_cast<HANDLE>(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    ASSERT_TRUE(channel.StartConnection(standIn, simlink::kDefaultMaxMessageSize, disableNagle));
    // Must precede the first read: for a TestChannel this is the override that marks the channel
    // open.
    channel.ResetConnection();
    channel.PostReceive();
}

void FakeIo::Complete(FakeOperation& operation, uint32_t status, uint32_t bytes, DWORD argument) {
    ASSERT_FALSE(operation.completed);
    // Set before entering the channel, which may start further operations meanwhile; push_back on
    // a deque leaves this reference valid.
    operation.completed = true;
    operation.overlapped->Internal = status;
    operation.overlapped->InternalHigh = bytes;
    Channel::OnIoComplete(argument, 0, operation.overlapped);
}

FakeOperation* FakeIo::Pending(bool isSend) {
    for (auto it = operations.rbegin(); it != operations.rend(); ++it)
        if (it->isSend == isSend && !it->completed) return &*it;
    return nullptr;
}

size_t FakeIo::Count(bool isSend) const {
    size_t count = 0;
    for (const FakeOperation& operation : operations)
        if (operation.isSend == isSend) ++count;
    return count;
}

void FakeIo::CloseAndRelease(Channel& channel) {
    if (auto* client = dynamic_cast<simlink::SimLinkClient*>(&channel)) simlink::UnlinkClient(client);
    channel.Close(ChannelFailure::None, 0);
    for (FakeOperation& operation : operations) {
        // Matched by block address, since one FakeIo can hold the operations of several channels.
        const bool ours = operation.overlapped == &channel.recvOp.overlapped ||
                          operation.overlapped == &channel.sendOp.overlapped;
        if (ours && !operation.completed) Complete(operation, simlink::kStatusCancelled, 0, 995);
    }
    // Dropped last, because the loop above still reads the channel's recvOp and sendOp.
    channel.Release();
}

// ---- fixture ----

void TransportTest::SetUpTestSuite() { ASSERT_TRUE(simlink::StartWinsock()); }

void TransportTest::TearDown() {
    simlink::osCalls = simlink::DefaultOsCalls();
    // These cases make and release channels by hand, without the close
    // procedure that would clean Windows Sockets up.
    test_support::ExpectNoClientLeft(test_support::Winsock::NotChecked);
    // Emptied after the check, so a client left linked does not carry over into the next test.
    simlink::firstClient = simlink::lastClient = nullptr;
}

}  // namespace transport_test
