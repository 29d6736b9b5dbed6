#include "tap.h"

namespace tap {
namespace {

constexpr auto kStopWait = std::chrono::seconds(10);

}  // namespace

Tap::Tap(TapOptions options) : options_(std::move(options)), recorder_(options_.trace, options_.text) {}

Tap::~Tap() { Stop(); }

bool Tap::Start(std::string* error) {
    WSADATA data;
    if (!winsock_) {
        if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) {
            *error = "Windows Sockets did not start";
            return false;
        }
        winsock_ = true;
    }
    recorder_.Start();
    return listener_.Start(
        options_.listen, &Relay::OnIoComplete,
        [this](host::LinkTransport via, const std::function<void(TapStream&)>& fill) { Accept(via, fill); }, error);
}

void Tap::Stop() {
    listener_.Stop();
    std::vector<Relay*> all;
    std::vector<std::thread> openers;
    {
        std::lock_guard guard(lock_);
        for (Relay* relay : relays_) {
            relay->AddRef();
            all.push_back(relay);
        }
        openers.swap(openers_);
    }
    for (Relay* relay : all) {
        relay->End("the tap stopped");
        relay->Release();
    }
    for (std::thread& opener : openers) opener.join();
    WaitFor([](const TapAccount& a) { return a.open == 0; }, kStopWait);
    recorder_.Stop();
    if (winsock_) ::WSACleanup();
    winsock_ = false;
}

TapAccount Tap::Account() const {
    std::lock_guard guard(lock_);
    return account_;
}

bool Tap::WaitFor(const std::function<bool(const TapAccount&)>& condition, std::chrono::milliseconds timeout) const {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, timeout, [&] { return condition(account_); });
}

void Tap::Accept(host::LinkTransport via, const std::function<void(TapStream&)>& fill) {
    Relay* relay = nullptr;
    {
        std::lock_guard guard(lock_);
        relay = new Relay(*this, recorder_, account_.accepted++, via);
        fill(relay->client());
        relays_.insert(relay);
        ++account_.open;
        // The opener's reference; an open may wait for a busy pipe, so not here.
        relay->AddRef();
        openers_.emplace_back([this, relay] { OpenServerFor(relay); });
    }
    changed_.notify_all();
}

void Tap::OpenServerFor(Relay* relay) {
    std::string how;
    if (OpenServer(options_.server, relay->server(), &Relay::OnIoComplete, &how)) {
        Log("connection " + std::to_string(relay->connection()) + ": the server by " + how);
        relay->ServerOpened();
        relay->WaitEnded();
    } else {
        relay->End("the server could not be reached: " + how);
    }
    relay->Release();
}

void Tap::Log(const std::string& line) {
    if (!options_.log) return;
    std::lock_guard guard(logLock_);
    std::fprintf(options_.log, "simlink-tap: %s\n", line.c_str());
    std::fflush(options_.log);
}

void Tap::RelayEnded(size_t connection, host::LinkTransport via, const std::string& reason) {
    Log("connection " + std::to_string(connection) + " (" + host::TransportName(via) + ") ended: " + reason);
    {
        std::lock_guard guard(lock_);
        account_.endings.push_back({connection, reason});
    }
    changed_.notify_all();
}

void Tap::RelayGone(Relay* relay) {
    std::lock_guard guard(lock_);
    relays_.erase(relay);
    --account_.open;
    // Under the lock: once Stop sees the last pair gone, nothing here touches the tap again.
    changed_.notify_all();
}

}  // namespace tap
