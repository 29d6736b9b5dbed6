// The module's exported records, its entry routine, start-up and shut-down,
// and the seven gauge routines shared by all gauge headers.
//
// Linkage and ImportTable are the module's only exports; every record is
// constant-initialised data, complete before Windows runs any code of the
// module.
#include "module_state.h"

#include "charging_controller.h"
#include "panel_service.h"
#include "runtime_release.h"

#include <cstring>

extern "C" {

constinit __declspec(dllexport) LinkageRecord Linkage = {
    .record_id = 0x13,
    .start_routine = ModuleStart,
    .stop_routine = ModuleStop,
    .interface_version = 0x900,
    .gauges = {&charger_header, &meter_header, &digital_meter_header, nullptr},
};

constinit __declspec(dllexport) ImportTableRecord ImportTable = {
    .entries = {
        {.table_id = 15, .table = nullptr},  // the panel service
        {.table_id = 0, .table = nullptr},   // end of the table
    },
};

}  // extern "C"

constinit HMODULE module_handle = nullptr;
constinit char module_path[kModulePathSize] = {};
constinit ChargerVariable charger_variable = {};
constinit std::atomic<double> charger_state{0.0};

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) noexcept {
    module_handle = instance;
    // `reserved` is null when FreeLibrary unloads the module and set when the
    // process is ending. Then the other threads have been stopped wherever
    // they were, perhaps inside the heap, and the memory goes with the
    // process: nothing is freed.
    if (reason == DLL_PROCESS_DETACH && reserved == nullptr) release_runtime_memory();
    return TRUE;
}

void ModuleStart() noexcept {
    GetModuleFileNameA(module_handle, module_path, static_cast<DWORD>(kModulePathSize));
    start_connection();

    std::memcpy(charger_variable.name, "BatteryCharger", sizeof "BatteryCharger");
    charger_variable.id = FindNamedVariable(charger_variable.name);
    if (charger_variable.id == 0) charger_variable.id = AddNamedVariable(charger_variable.name);
    charger_variable.value = ReadNamedVariable(charger_variable.id);
}

void ModuleStop() noexcept { stop_connection(); }

namespace {

// Whichever gauge the routines are called for, they hand on the first
// gauge's (the charger's) element tree.
void* root_element() { return Linkage.gauges[0]->roots[0]; }

}  // namespace

uint64_t GaugeRoutine1(void* /*first*/, uint64_t a2, uint64_t a3, uint64_t a4) noexcept {
    return TreeRoutine1(root_element(), a2, a3, a4);
}

uint64_t GaugeRoutine2(uint64_t argument) noexcept {
    return TreeRoutine2(root_element(), argument);
}

uint64_t GaugeRoutine3(void* /*first*/, uint64_t a2, uint64_t a3, uint64_t a4) noexcept {
    return TreeRoutine3(root_element(), a2, a3, a4);
}

uint64_t GaugeRoutine4(void* /*first*/, uint64_t a2, uint64_t a3, uint64_t a4) noexcept {
    return TreeRoutine4(root_element(), a2, a3, a4);
}

uint64_t GaugeRoutine5(int32_t argument) noexcept {
    return TreeRoutine5(root_element(), argument);
}

uint64_t GaugeRoutine6(void* /*first*/, uint64_t a2, uint64_t a3, uint64_t a4) noexcept {
    return TreeRoutine6(root_element(), a2, a3, a4);
}

uint64_t GaugeRoutine7(void* /*first*/, uint64_t a2, uint64_t a3, uint64_t a4) noexcept {
    return TreeRoutine7(root_element(), a2, a3, a4);
}
