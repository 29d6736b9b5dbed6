// The Wine environment the suites rely on: windows without an X display
// (the prefix's null graphics driver), found again by class.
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
