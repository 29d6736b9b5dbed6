// A message-only window of the test thread, to which the client posts its
// notification message; it counts what was posted and can wait for more.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>

namespace test_support {

class NotifyWindow {
public:
    static constexpr UINT kMessage = WM_APP + 7;

    NotifyWindow() {
        WNDCLASSW windowClass{};
        windowClass.lpfnWndProc = ::DefWindowProcW;
        windowClass.lpszClassName = L"TestNotifyWindow";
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

}  // namespace test_support
