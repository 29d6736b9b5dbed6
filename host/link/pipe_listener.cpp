// Pipe instances, busy blockers and the pipe stream; see pipe_listener.h.
#include "pipe_listener.h"

#include <algorithm>

namespace host {

namespace {

constexpr DWORD kPipeBufferSize = 65536;

std::string Win32Message(const char* what, DWORD error) {
    return std::string(what) + " failed with " + std::to_string(error);
}

class PipeStream final : public StreamTransport {
public:
    PipeStream(simlink::UniqueFile pipe, PipeListener& listener)
        : pipe_(std::move(pipe)), listener_(listener) {}

    DWORD StartRead(uint8_t* data, size_t room, OVERLAPPED& ov) override {
        if (::ReadFile(pipe_.get(), data, static_cast<DWORD>(room), nullptr, &ov)) return 0;
        DWORD error = ::GetLastError();
        return error == ERROR_IO_PENDING ? 0 : error;
    }

    DWORD StartWrite(const uint8_t* data, size_t size, OVERLAPPED& ov) override {
        if (::WriteFile(pipe_.get(), data, static_cast<DWORD>(size), nullptr, &ov)) return 0;
        DWORD error = ::GetLastError();
        return error == ERROR_IO_PENDING ? 0 : error;
    }

    void Close(bool reset) override {
        if (!pipe_) return;
        // A disconnect throws away what the client has not read; a plain
        // close leaves it readable before the client sees the end.
        if (reset) ::DisconnectNamedPipe(pipe_.get());
        ::CancelIoEx(pipe_.get(), nullptr);
        pipe_.reset();
        listener_.OnStreamClosed();
    }

private:
    simlink::UniqueFile pipe_;
    PipeListener& listener_;
};

}  // namespace

// A listening instance or a blocker; handed on as a PipeStream once a client
// of its own connects.
struct PipeListener::Instance final : IoTarget {
    explicit Instance(PipeListener& listener) : owner(listener) { connectOp.target = this; }
    void OnIoComplete(IoOp&, bool ok, DWORD) override { owner.OnConnectComplete(*this, ok); }

    PipeListener& owner;
    simlink::UniqueFile pipe;
    IoOp connectOp;
    bool connectPending = false;
    bool closed = false;
    bool blocker = false;
    simlink::UniqueFile blockerClient;  // the blocker's client end, held by the server itself
};

PipeListener::PipeListener(IoLoop& loop, LinkRecording& recording, StreamAcceptor& acceptor,
                           std::wstring name, uint32_t maxInstances)
    : loop_(loop), recording_(recording), acceptor_(acceptor), name_(std::move(name)),
      maxInstances_(maxInstances) {}

PipeListener::~PipeListener() = default;

bool PipeListener::EnsureListening() {
    if (name_.empty() || listening_ || loop_.Stopping()) return true;
    if (count_ >= maxInstances_) return true;
    DWORD openMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
    // The first instance must be ours: another server on the name is an error.
    if (firstInstance_) openMode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
    HANDLE h = ::CreateNamedPipeW(name_.c_str(), openMode, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                                  maxInstances_, kPipeBufferSize, kPipeBufferSize, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        recording_.Fail(Win32Message("CreateNamedPipeW", ::GetLastError()));
        return false;
    }
    firstInstance_ = false;
    auto owner = std::make_unique<Instance>(*this);
    Instance& instance = *owner;
    instance.pipe.reset(h);
    if (!loop_.Associate(h)) {
        recording_.Fail(Win32Message("CreateIoCompletionPort", ::GetLastError()));
        return false;
    }
    instances_.emplace(&instance, std::move(owner));
    ++count_;
    listening_ = &instance;
    if (::ConnectNamedPipe(h, &instance.connectOp.ov)) {
        instance.connectPending = true;  // done at once; its completion still arrives
        return true;
    }
    DWORD error = ::GetLastError();
    if (error == ERROR_IO_PENDING) {
        instance.connectPending = true;
    } else if (error == ERROR_PIPE_CONNECTED || error == ERROR_NO_DATA) {
        // A client came between create and connect: no completion. With
        // ERROR_NO_DATA it has closed its end again already; it was a
        // connection all the same, and its first read ends it. A completion
        // is posted in place of the one that will not come, so that this
        // client is recorded after the connection whose handling created the
        // instance: connections keep their order.
        instance.connectOp.ov.Internal = 0;
        instance.connectOp.ov.InternalHigh = 0;
        instance.connectPending = true;
        if (!loop_.PostCompletion(instance.connectOp)) {
            instance.connectPending = false;
            OnConnected(instance);
        }
    } else {
        recording_.Fail(Win32Message("ConnectNamedPipe", error));
        CloseInstance(instance);
        FreeIfDone(instance);
        return false;
    }
    return true;
}

void PipeListener::OnConnectComplete(Instance& instance, bool ok) {
    instance.connectPending = false;
    if (ok && OnConnected(instance)) return;  // freed: it is a stream now
    if (!ok) CloseInstance(instance);
    FreeIfDone(instance);
}

// True when a client's instance became its stream: `instance` is freed then.
bool PipeListener::OnConnected(Instance& instance) {
    if (listening_ == &instance) listening_ = nullptr;
    if (instance.blocker || instance.closed) return false;
    // The next instance before anything of this one: a client that sees this
    // connection recorded may open the pipe at once, and must find an
    // instance listening.
    EnsureListening();
    ULONG pid = 0;
    ::GetNamedPipeClientProcessId(instance.pipe.get(), &pid);
    auto stream = std::make_unique<PipeStream>(std::move(instance.pipe), *this);
    instances_.erase(&instance);
    acceptor_.OnAccepted(std::move(stream), LinkTransport::Pipe, pid);
    return true;
}

void PipeListener::CloseInstance(Instance& instance) {
    if (instance.closed) return;
    instance.closed = true;
    instance.blockerClient.reset();
    if (instance.pipe) {
        ::CancelIoEx(instance.pipe.get(), nullptr);
        instance.pipe.reset();
        if (count_ > 0) --count_;
    }
    if (listening_ == &instance) listening_ = nullptr;
    if (!loop_.Stopping()) EnsureListening();
}

void PipeListener::OnStreamClosed() {
    if (count_ > 0) --count_;
    if (!loop_.Stopping()) EnsureListening();
}

void PipeListener::FreeIfDone(Instance& instance) {
    if (!instances_.count(&instance) || !instance.closed || instance.connectPending) return;
    blockers_.erase(std::remove(blockers_.begin(), blockers_.end(), &instance), blockers_.end());
    instances_.erase(&instance);
}

void PipeListener::HoldBusy(std::chrono::milliseconds hold) {
    EnsureListening();
    while (listening_) {
        Instance& instance = *listening_;
        HANDLE client = ::CreateFileW(name_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
        if (client == INVALID_HANDLE_VALUE) break;  // a real client took it first
        instance.blocker = true;
        instance.blockerClient.reset(client);
        blockers_.push_back(&instance);
        listening_ = nullptr;
        if (!EnsureListening()) break;
    }
    if (releaseTimer_) loop_.CancelTimer(*releaseTimer_);
    releaseTimer_ = loop_.SetTimer(Clock::now() + hold, [this] {
        releaseTimer_.reset();
        FreeBlocker();
    });
}

void PipeListener::FreeBlocker() {
    if (blockers_.empty()) return;
    Instance& instance = *blockers_.front();
    blockers_.pop_front();
    CloseInstance(instance);
    FreeIfDone(instance);
}

void PipeListener::Release() {
    if (releaseTimer_) loop_.CancelTimer(*releaseTimer_);
    releaseTimer_.reset();
    while (!blockers_.empty()) FreeBlocker();
}

void PipeListener::CloseAll() {
    if (releaseTimer_) loop_.CancelTimer(*releaseTimer_);
    releaseTimer_.reset();
    std::vector<Instance*> all;
    for (auto& [ptr, owner] : instances_) all.push_back(ptr);
    for (Instance* instance : all) CloseInstance(*instance);
    for (Instance* instance : all) FreeIfDone(*instance);
}

void PipeListener::Reset() {
    listening_ = nullptr;
    blockers_.clear();
    instances_.clear();
    count_ = 0;
    firstInstance_ = true;
    releaseTimer_.reset();
}

}  // namespace host
