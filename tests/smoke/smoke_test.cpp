#include <gtest/gtest.h>
#include <windows.h>
TEST(Smoke, WindowWithoutDisplay) {
    WNDCLASSW wc{}; wc.lpfnWndProc = DefWindowProcW; wc.lpszClassName = L"SmokeClass";
    ASSERT_NE(RegisterClassW(&wc), 0);
    HWND w = CreateWindowExW(0, L"SmokeClass", L"", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(FindWindowW(L"SmokeClass", nullptr), w);
    DestroyWindow(w);
}
TEST(Smoke, Second) { EXPECT_EQ(1, 1); }
