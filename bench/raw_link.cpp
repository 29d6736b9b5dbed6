// The raw baselines of the client's side: see raw_link.h.
//
// RawLink's completion routine takes status and byte count from the
// OVERLAPPED block (Internal, InternalHigh), as the client's channel does:
// Wine hands the routine Win32 codes and 0 bytes on failure.
#include "raw_link.h"

#include "host_identity.h"
#include "wire_server.h"

#include <algorithm>
#include <cstring>

namespace bench {

namespace {

// ERROR_IO_PENDING and WSA_IO_PENDING share this value, so one test serves both the pipe and the
// socket calls.
constexpr DWORD kIoPending = 997;
constexpr uint32_t kStatusBufferOverflow = 0x80000005;

}  // namespace

SOCKET ConnectLoopback(Transport transport, uint16_t port) {
    const int family = transport == Transport::Tcp6 ? AF_INET6 : AF_INET;
    // Sockets made by socket() allow overlapped use by default, so the same socket serves
    // RawLink's completions and RawSyncLink's blocking calls.
    SOCKET s = ::socket(family, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return s;
    sockaddr_storage address;
    const int length = LoopbackAddress(family, port, &address);
    if (::connect(s, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        ::closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

RawLink::RawLink()
    : replyDone_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      messagesDone_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      writesDone_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    // OnComplete gets only the OVERLAPPED address, so each operation carries its link and its
    // direction.
    readOp_.owner = this;
    readOp_.isWrite = false;
    writeOp_.owner = this;
    writeOp_.isWrite = true;
}

RawLink::~RawLink() {
    // Comes first, because the completions it cuts off still set the three events closed below.
    Close();
    ::CloseHandle(replyDone_);
    ::CloseHandle(messagesDone_);
    ::CloseHandle(writesDone_);
}

// After a false return the handle may still be open; Close, or the destructor through it, releases
// it.
bool RawLink::Connect(Transport transport, uint16_t port, const std::vector<uint8_t>& openRequest) {
    transport_ = transport;
    if (transport == Transport::Pipe) {
        handle_ = ::CreateFileW(hostsim::kStandardPipeLocalName, GENERIC_READ | GENERIC_WRITE, 0,
                                nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        if (handle_ == INVALID_HANDLE_VALUE) return false;
    } else {
        socket_ = ConnectLoopback(transport, port);
        if (socket_ == INVALID_SOCKET) return false;
        handle_ = reinterpret_cast<HANDLE>(socket_);
    }
    if (!::BindIoCompletionCallback(handle_, &RawLink::OnComplete, 0)) return false;
    PostRead();
    // The write outlives this call, so it is sent from a copy the link owns and not from the
    // caller's vector.
    openRequest_ = openRequest;
    writeData_ = openRequest_.data();
    writeSize_ = static_cast<uint32_t>(openRequest.size());
    writesLeft_.store(1);
    // The opening request ends without setting writesDone_; that event belongs to StartWrites.
    signalWrites_ = false;
    writeBusy_.store(true);
    StartWrite(writeData_, writeSize_);
    return !failed_.load();
}

bool RawLink::WaitForReply(DWORD timeoutMs) {
    // A failed completion sets the event too, so a wait that succeeds must still look at failed_.
    // The other two waits follow the same rule.
    return ::WaitForSingleObject(replyDone_, timeoutMs) == WAIT_OBJECT_0 && !failed_.load();
}

void RawLink::ExpectMessages(uint64_t count) {
    ::ResetEvent(messagesDone_);
    // Call this before the traffic to be counted starts: messages framed earlier are wiped from
    // the count.
    messages_.store(0);
    target_.store(count);
}

bool RawLink::WaitMessages(DWORD timeoutMs) {
    return ::WaitForSingleObject(messagesDone_, timeoutMs) == WAIT_OBJECT_0 && !failed_.load();
}

bool RawLink::SpinForMessages(DWORD timeoutMs) {
    const ULONGLONG deadline = ::GetTickCount64() + timeoutMs;
    // The count is polled directly, so this also works when the target was reached before the
    // call.
    while (messages_.load(std::memory_order_acquire) < target_.load()) {
        if (failed_.load() || ::GetTickCount64() > deadline) return false;
    }
    return true;
}

bool RawLink::StartWrites(const std::vector<uint8_t>* request, uint32_t count) {
    // A count of 0 is refused before the busy flag is taken, so it leaves the link free. The
    // vector is not copied and must stay unchanged until the last write completes.
    if (count == 0 || writeBusy_.exchange(true)) return false;
    ::ResetEvent(writesDone_);
    writeData_ = request->data();
    writeSize_ = static_cast<uint32_t>(request->size());
    writesLeft_.store(count);
    signalWrites_ = true;
    StartWrite(writeData_, writeSize_);
    return !failed_.load();
}

bool RawLink::WaitWrites(DWORD timeoutMs) {
    return ::WaitForSingleObject(writesDone_, timeoutMs) == WAIT_OBJECT_0 && !failed_.load();
}

bool RawLink::WaitWriteIdle(DWORD timeoutMs) {
    const ULONGLONG deadline = ::GetTickCount64() + timeoutMs;
    // An answer owed but not yet started leaves writeBusy_ clear, so the debt is tested as well.
    while (writeBusy_.load() || pendingReplies_.load() != 0) {
        if (failed_.load() || ::GetTickCount64() > deadline) return false;
        ::Sleep(0);
    }
    return true;
}

void RawLink::PostRead() {
    if (closing_.load()) return;
    // The one block serves every read, so it may be cleared only when no read is pending. Connect
    // and the end of OnRead are such moments.
    readOp_.overlapped = OVERLAPPED{};
    // Counted before the call, since the completion can run on a pool thread before the call
    // returns.
    inFlight_.fetch_add(1);
    DWORD error = 0;
    if (transport_ == Transport::Pipe) {
        if (!::ReadFile(handle_, readBuffer_, kRawReadSize, nullptr, &readOp_.overlapped))
            error = ::GetLastError();
    } else {
        readBuf_.buf = reinterpret_cast<CHAR*>(readBuffer_);
        readBuf_.len = kRawReadSize;
        flags_ = 0;
        if (::WSARecv(socket_, &readBuf_, 1, nullptr, &flags_, &readOp_.overlapped, nullptr) != 0)
            error = static_cast<DWORD>(::WSAGetLastError());
    }
    // Success at once and pending both lead to a completion, and OnComplete takes the count back
    // there.
    if (error != 0 && error != kIoPending) {
        failed_.store(true);
        inFlight_.fetch_sub(1);
    }
}

// The data is not copied and must stay in place until the completion. Callers hold writeBusy_,
// which keeps writeOp_ to one write at a time.
void RawLink::StartWrite(const uint8_t* data, uint32_t size) {
    writeOp_.overlapped = OVERLAPPED{};
    inFlight_.fetch_add(1);
    DWORD error = 0;
    if (transport_ == Transport::Pipe) {
        if (!::WriteFile(handle_, data, size, nullptr, &writeOp_.overlapped)) error = ::GetLastError();
    } else {
        writeBuf_.buf = reinterpret_cast<CHAR*>(const_cast<uint8_t*>(data));
        writeBuf_.len = size;
        if (::WSASend(socket_, &writeBuf_, 1, nullptr, 0, &writeOp_.overlapped, nullptr) != 0)
            error = static_cast<DWORD>(::WSAGetLastError());
    }
    if (error != 0 && error != kIoPending) {
        failed_.store(true);
        inFlight_.fetch_sub(1);
    }
}

void CALLBACK RawLink::OnComplete(DWORD, DWORD, OVERLAPPED* overlapped) {
    if (overlapped == nullptr) return;
    // The cast holds because overlapped is the first member of Operation.
    auto* operation = reinterpret_cast<Operation*>(overlapped);
    RawLink& link = *operation->owner;
    // Both values are read out before OnRead or OnWrite runs, since those may start the next
    // operation on this same block.
    const uint32_t status = static_cast<uint32_t>(overlapped->Internal);
    const uint32_t bytes = static_cast<uint32_t>(overlapped->InternalHigh);
    // A message-mode pipe gives the overflow status when a message is longer than the read buffer:
    // the bytes that came are good and the rest is still to be read. A socket read of 0 bytes
    // means the peer has closed.
    const bool good = (status == 0 || (status == kStatusBufferOverflow && link.transport_ == Transport::Pipe)) &&
                      bytes != 0;
    if (!good) {
        // Close makes pending operations fail on purpose, so those are not recorded as a failure
        // of the link.
        if (!link.closing_.load()) link.failed_.store(true);
        // Whoever waits for this link hears of it at once.
        ::SetEvent(link.replyDone_);
        ::SetEvent(link.messagesDone_);
        ::SetEvent(link.writesDone_);
    } else if (operation->isWrite) {
        link.OnWrite();
    } else {
        link.OnRead(bytes);
    }
    // The last touch of the link, as Close waits for this count to reach 0. A follow-up operation
    // has already added its own 1, so a running chain never lets it drop to 0 in between.
    link.inFlight_.fetch_sub(1);
}

void RawLink::OnRead(uint32_t bytes) {
    const uint8_t* p = readBuffer_;
    size_t n = bytes;
    // One read may hold several messages or a piece of one, so the framing state carries over to
    // the next read.
    while (n > 0) {
        if (remaining_ > 0) {
            const uint32_t take = static_cast<uint32_t>(std::min<size_t>(remaining_, n));
            p += take;
            n -= take;
            remaining_ -= take;
            if (remaining_ == 0) OnMessageFramed();
            continue;
        }
        uint32_t length;
        // The quick path needs all four bytes here and none saved. With 2 bytes left, they fill
        // bits 0 to 15 of prefix_, and the first 2 of the next read fill bits 16 to 31.
        if (prefixBytes_ == 0 && n >= 4) {
            std::memcpy(&length, p, 4);
            p += 4;
            n -= 4;
        } else {
            // A prefix cut by the end of a read.
            prefix_ |= static_cast<uint32_t>(*p) << (8 * prefixBytes_);
            ++p;
            --n;
            if (++prefixBytes_ < 4) continue;
            length = prefix_;
            prefix_ = 0;
            prefixBytes_ = 0;
        }
        // The length counts its own four bytes, so less than 4 cannot be framed. No further read
        // is posted, because the start of the next message is unknown.
        if (length < 4) {
            failed_.store(true);
            ::SetEvent(messagesDone_);
            return;
        }
        // A length of 12 leaves 8 bytes to skip; a length of 4 is a whole message already.
        remaining_ = length - 4;
        if (remaining_ == 0) OnMessageFramed();
    }
    // Must stay last: once posted, the next read may complete on another thread and use the buffer
    // and framing state.
    PostRead();
}

void RawLink::OnMessageFramed() {
    // The first message answers the opening request, so it is neither counted nor given an
    // automatic reply.
    if (!replySeen_) {
        replySeen_ = true;
        ::SetEvent(replyDone_);
        return;
    }
    const uint64_t count = messages_.fetch_add(1) + 1;
    if (autoReply_.load() != nullptr) {
        // The debt is recorded before trying to write, so if a write is in flight its completion
        // finds the debt and pays it.
        pendingReplies_.fetch_add(1);
        TryStartReply();
    }
    // Equality, not at least, so the event is set once per target, even when more messages follow.
    if (count == target_.load()) ::SetEvent(messagesDone_);
}

void RawLink::SetAutoReply(const std::vector<uint8_t>* reply, uint32_t coalesce) {
    if (reply != nullptr) {
        // A coalesce of 0 counts as 1; otherwise no answer could ever be carried.
        coalesce_ = coalesce < 1 ? 1 : coalesce;
        replyCopies_.clear();
        for (uint32_t i = 0; i < coalesce_; ++i) replyCopies_.insert(replyCopies_.end(), reply->begin(), reply->end());
    }
    // Stored last, so a completion thread that sees the new reply also sees the copies and
    // coalesce_ that go with it.
    autoReply_.store(reply);
}

// Starts the pending replies (as many as one write carries) unless a write
// is in flight; the write's completion comes back here.
void RawLink::TryStartReply() {
    const std::vector<uint8_t>* reply = autoReply_.load();
    while (reply != nullptr && pendingReplies_.load() > 0) {
        // Whoever holds the flag comes back here from OnWrite, so leaving the debt to it loses
        // nothing.
        if (writeBusy_.exchange(true)) return;
        const uint32_t owed = pendingReplies_.load();
        // Another thread may have paid the debt between the loop test and taking the flag. After
        // letting go, the loop looks again, since a message framed meanwhile may have found the
        // flag taken and left.
        if (owed == 0) {
            writeBusy_.store(false);
            continue;
        }
        // With 5 answers owed, a coalesce of 4 and a 20-byte reply, this write carries 80 bytes
        // and leaves 1 owed for the next.
        const uint32_t carried = std::min(owed, coalesce_);
        pendingReplies_.fetch_sub(carried);
        writeData_ = replyCopies_.data();
        writeSize_ = static_cast<uint32_t>(carried * reply->size());
        writesLeft_.store(1);
        signalWrites_ = false;
        StartWrite(writeData_, writeSize_);
        return;
    }
}

void RawLink::OnWrite() {
    // fetch_sub gives the value before the subtraction: for a count of 3, the completions see 3, 2
    // and 1, and only the last falls through.
    if (writesLeft_.fetch_sub(1) > 1) {
        StartWrite(writeData_, writeSize_);
        return;
    }
    // Read while the flag is still held, because a new sequence may overwrite signalWrites_ as
    // soon as it is cleared.
    const bool signal = signalWrites_;
    // Cleared before the event is set, so a thread woken by WaitWrites is not turned away by this
    // finished sequence.
    writeBusy_.store(false);
    if (signal) ::SetEvent(writesDone_);
    TryStartReply();
}

void RawLink::Close() {
    // Set before the handle closes, so that the failures this causes are expected and no new read
    // is posted.
    closing_.store(true);
    if (transport_ == Transport::Pipe) {
        if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
    } else if (socket_ != INVALID_SOCKET) {
        ::closesocket(socket_);
    }
    // With both reset, a second Close, such as the destructor's, closes nothing twice. For a
    // socket, handle_ is the same object and was closed through socket_.
    handle_ = INVALID_HANDLE_VALUE;
    socket_ = INVALID_SOCKET;
    // The operations in flight complete with a failure; their routine still
    // touches this object.
    for (int i = 0; i < 5000 && inFlight_.load() > 0; ++i) ::Sleep(1);
}

bool RawSyncLink::Connect(Transport transport, uint16_t port, const std::vector<uint8_t>& openRequest) {
    if (transport == Transport::Pipe) {
        // Opened without FILE_FLAG_OVERLAPPED, so that calls on the pipe block until done.
        stream_.pipe = ::CreateFileW(hostsim::kStandardPipeLocalName, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                     OPEN_EXISTING, 0, nullptr);
        if (stream_.pipe == INVALID_HANDLE_VALUE) return false;
    } else {
        stream_.socket = ConnectLoopback(transport, port);
        if (stream_.socket == INVALID_SOCKET) return false;
    }
    if (!stream_.Write(openRequest.data(), openRequest.size())) return false;
    uint8_t reply[4096];
    if (!stream_.ReadExact(reply, 4)) return false;
    const uint32_t size = host::ReadU32(reply, 0);
    // The size includes the four bytes already read, so a 100-byte reply leaves 96. More than 4096
    // would not fit the buffer and fails the connect.
    return size >= 4 && size <= sizeof reply && stream_.ReadExact(reply + 4, size - 4);
}

// Stops at the first failed write, so false does not tell how many requests went out.
bool RawSyncLink::WriteRepeated(const std::vector<uint8_t>& request, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i)
        if (!stream_.Write(request.data(), request.size())) return false;
    return true;
}

}  // namespace bench
