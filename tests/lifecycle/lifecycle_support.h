// What the lifecycle tests share: a fixture that checks, at the end of every
// case, that no client or channel object is left and that Windows Sockets
// was cleaned up; a recorder of dispatched messages; a message-only window
// that counts the owner notifications posted to it; and a bounded wait.
#pragma once

#include "channel.h"
#include "client.h"
#include "no_client_left.h"
#include "simlink.h"
#include "wait_until.h"
#include "wire.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

namespace simlink::testing {

using test_support::WaitUntil;

class LifecycleTest : public ::testing::Test {
protected:
    void TearDown() override { test_support::ExpectNoClientLeft(); }
};

// One dispatched message, as the callback saw it.
struct Delivery {
    int callback;  // which of the recording callbacks ran
    void* context;
    uint32_t size;
    uint32_t kind;
    std::vector<uint8_t> bytes;
};

// The deliveries of every recording callback, in the order they ran.
inline std::vector<Delivery>& Deliveries() {
    static std::vector<Delivery> log;
    return log;
}

template <int Id>
void Record(const void* message, uint32_t size, void* context) {
    const auto* bytes = static_cast<const uint8_t*>(message);
    uint32_t kind = 0;
    ReadMessageKind(message, size, &kind);
    Deliveries().push_back({Id, context, size, kind, std::vector<uint8_t>(bytes, bytes + size)});
}

inline size_t CountKind(uint32_t kind) {
    size_t n = 0;
    for (const Delivery& d : Deliveries()) n += d.kind == kind ? 1 : 0;
    return n;
}

// A message-only window of the test thread; the client posts its
// notification message here.
class NotifyWindow {
public:
    static constexpr UINT kMessage = WM_APP + 7;

    NotifyWindow() {
        WNDCLASSW windowClass{};
        windowClass.lpfnWndProc = ::DefWindowProcW;
        windowClass.lpszClassName = L"LifecycleNotifyWindow";
        ::RegisterClassW(&windowClass);  // fails harmlessly when already registered
        window_ = ::CreateWindowExW(0, windowClass.lpszClassName, L"", 0, 0, 0, 0, 0,
                                    HWND_MESSAGE, nullptr, nullptr, nullptr);
        EXPECT_NE(window_, nullptr);
    }
    ~NotifyWindow() { ::DestroyWindow(window_); }
    NotifyWindow(const NotifyWindow&) = delete;
    NotifyWindow& operator=(const NotifyWindow&) = delete;

    HWND get() const { return window_; }

    // Takes the notifications posted so far off the thread's queue.
    int Take() {
        int count = 0;
        MSG msg;
        while (::PeekMessageW(&msg, window_, kMessage, kMessage, PM_REMOVE)) {
            EXPECT_EQ(msg.wParam, 0u);
            EXPECT_EQ(msg.lParam, 0);
            ++count;
        }
        return count;
    }

    // Waits until at least `wanted` notifications have been taken in all.
    bool WaitFor(int wanted, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while ((taken_ += Take()) < wanted) {
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::milliseconds(0)) return false;
            ::MsgWaitForMultipleObjects(
                0, nullptr, FALSE,
                static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()),
                QS_POSTMESSAGE);
        }
        return true;
    }
    int taken() const { return taken_; }

private:
    HWND window_ = nullptr;
    int taken_ = 0;
};

}  // namespace simlink::testing
