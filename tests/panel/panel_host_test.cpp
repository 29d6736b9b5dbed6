// The panel service table as a module sees it: operations at their byte
// offsets, named variables, variable 752 from the battery, every call logged,
// and the slots the host does not serve logged as unexpected.
#include "panel_host.h"

#include "panel_layout.h"

#include <gtest/gtest.h>

#include <cstring>

// This program's own pair of records, so that the host can be handed a
// module whose ImportTable names no panel service: its one entry has id 7.
extern "C" {
__declspec(dllexport) unsigned char Linkage[host::layout::kLinkageSize] = {};
__declspec(dllexport) unsigned char ImportTable[2 * host::layout::kImportEntrySize] = {7};
}

namespace {

namespace L = host::layout;
using host::PanelOp;

template <typename Fn>
Fn Slot(const host::PanelHost& h, std::size_t offset) {
    return L::ReadAt<Fn>(h.ServiceTable(), offset);
}

TEST(PanelHost, ServesNamedVariablesAndVariable752AtTheirOffsets) {
    host::Battery battery(13.25);
    host::PanelHost h(battery);
    ASSERT_EQ(host::PanelHost::Current(), &h);
    auto find = Slot<int32_t (*)(const char*)>(h, 400);
    auto add = Slot<int32_t (*)(const char*)>(h, 392);
    auto read = Slot<double (*)(int32_t)>(h, 408);
    auto write = Slot<void (*)(int32_t, double)>(h, 424);
    auto refresh = Slot<void (*)(void*)>(h, 304);

    EXPECT_EQ(find("BatteryCharger"), 0);
    int32_t id = add("BatteryCharger");
    EXPECT_NE(id, 0);
    EXPECT_EQ(find("BatteryCharger"), id);
    write(id, 0.5);
    EXPECT_EQ(read(id), 0.5);
    EXPECT_EQ(h.NamedValue(id), 0.5);
    int32_t other = h.CreateNamedVariable("Other", 3.0);  // someone else's: not logged
    EXPECT_NE(other, id);
    EXPECT_EQ(read(other), 3.0);

    // RefreshVariable writes only the value, at offset 16.
    unsigned char variable[32];
    std::memset(variable, 0x5A, sizeof variable);
    L::WriteAt<int32_t>(variable, 0, 752);
    refresh(variable);
    EXPECT_EQ(L::ReadAt<double>(variable, 16), 13.25);
    for (std::size_t i = 4; i < 32; ++i)
        if (i < 16 || i >= 24) {
            EXPECT_EQ(variable[i], 0x5A) << i;
        }

    auto calls = h.log().Calls();
    ASSERT_EQ(calls.size(), 7u);
    PanelOp ops[] = {PanelOp::FindNamedVariable, PanelOp::AddNamedVariable, PanelOp::FindNamedVariable,
                     PanelOp::WriteNamedVariable, PanelOp::ReadNamedVariable, PanelOp::ReadNamedVariable,
                     PanelOp::RefreshVariable};
    for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(calls[i].op, ops[i]) << i;
    EXPECT_EQ(calls[6].address, static_cast<const void*>(variable));
    EXPECT_EQ(calls[6].id, 752);
    EXPECT_EQ(calls[6].value, 13.25);
    EXPECT_EQ(calls[3].value, 0.5);
    h.log().Clear();
    EXPECT_TRUE(h.log().Calls().empty());
}

TEST(PanelHost, OtherSlotsAreLoggedAsUnexpected) {
    host::Battery battery;
    host::PanelHost h(battery);
    using Any = uint64_t (*)(uint64_t, uint64_t, uint64_t);
    for (std::size_t offset : {0u, 8u, 224u, 296u, 416u, 504u}) Slot<Any>(h, offset)(1, 2, 3);
    auto calls = h.log().Calls();
    ASSERT_EQ(calls.size(), 6u);
    std::size_t offsets[] = {0, 8, 224, 296, 416, 504};
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(calls[i].op, PanelOp::Unexpected);
        EXPECT_EQ(calls[i].offset, offsets[i]);
    }
    // The tree routines are served: recorded with their own operation.
    Slot<uint64_t (*)(void*, int32_t)>(h, 208)(&h, -3);
    EXPECT_EQ(h.log().Calls().back().op, PanelOp::TreeRoutine5);
    EXPECT_EQ(h.log().Calls().back().args[0], static_cast<uint64_t>(-3));
}

TEST(PanelHost, LoadFailuresAreReported) {
    host::Battery battery;
    host::PanelHost h(battery);
    std::string error;
    EXPECT_FALSE(h.Load(L"no-such-module.dll", &error));
    EXPECT_NE(error.find("LoadLibrary failed"), std::string::npos) << error;
    // A DLL without the two records.
    EXPECT_FALSE(h.Load(L"kernel32.dll", &error));
    EXPECT_NE(error.find("Linkage"), std::string::npos) << error;
    EXPECT_FALSE(h.Loaded());
    wchar_t self[MAX_PATH] = {};
    ASSERT_GT(::GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
    EXPECT_FALSE(h.Load(self, &error));
    EXPECT_NE(error.find("no panel service entry"), std::string::npos) << error;
    EXPECT_FALSE(h.Loaded());
    // Only the current host may load.
    host::PanelHost second(battery);
    EXPECT_FALSE(second.Load(L"kernel32.dll", &error));
    EXPECT_NE(error.find("another panel host"), std::string::npos) << error;
}

}  // namespace
