// Module-level state of the gauge module and the two records it exports.
//
// No lock guards any of this: the panel system loads, starts and stops the
// module and calls its gauges without overlapping those calls, and the one
// value read on another thread (charger_state, by the charging step on the
// client's dispatch thread) is a single float64 held in a lock-free atomic.
#pragma once

#include "records.h"

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

extern "C" {
extern __declspec(dllexport) LinkageRecord Linkage;
extern __declspec(dllexport) ImportTableRecord ImportTable;
}

inline constexpr std::size_t kModulePathSize = 260;

struct ChargerVariable {
    int32_t id = -1;
    char name[kModulePathSize] = {};
    double value = 0.0;  // the value last read from the panel system
};

extern HMODULE module_handle;
extern char module_path[kModulePathSize];

// "BatteryCharger": its id once bound, and the value last read.
extern ChargerVariable charger_variable;

// The switch state the charger gauge last read or wrote. Written by the
// panel system's calls into the charger gauge, read by the charging step on
// the client's dispatch thread. A stale read only moves the start or stop of
// charging by one event, so no lock; the atomic (relaxed) only keeps the
// 8-byte value whole and the shared access well defined.
extern std::atomic<double> charger_state;

// The seven routines of every gauge header. Each hands the charger gauge's
// root element, read through Linkage at the time of the call, to the panel
// service's tree routine of the same number.
uint64_t GaugeRoutine1(void* first, uint64_t a2, uint64_t a3, uint64_t a4) noexcept;
uint64_t GaugeRoutine2(uint64_t argument) noexcept;
uint64_t GaugeRoutine3(void* first, uint64_t a2, uint64_t a3, uint64_t a4) noexcept;
uint64_t GaugeRoutine4(void* first, uint64_t a2, uint64_t a3, uint64_t a4) noexcept;
uint64_t GaugeRoutine5(int32_t argument) noexcept;
uint64_t GaugeRoutine6(void* first, uint64_t a2, uint64_t a3, uint64_t a4) noexcept;
uint64_t GaugeRoutine7(void* first, uint64_t a2, uint64_t a3, uint64_t a4) noexcept;

inline constexpr GaugeRoutines kGaugeRoutines = {
    GaugeRoutine1, GaugeRoutine2, GaugeRoutine3, GaugeRoutine4,
    GaugeRoutine5, GaugeRoutine6, GaugeRoutine7,
};

void ModuleStart() noexcept;
void ModuleStop() noexcept;

// The three gauges, in the order Linkage lists them.
extern GaugeHeader charger_header;
extern GaugeHeader meter_header;
extern GaugeHeader digital_meter_header;

// Element callbacks and the charger's mouse handler.
double ChargerImageCallback(void* element) noexcept;
int32_t ChargerClickHandler(void* position, uint32_t mouse_flags) noexcept;
double MeterNeedleCallback(void* element) noexcept;
double DigitalTextCallback(void* element) noexcept;
