// The module's calls into the panel system's table of operations. The table's
// address sits in the first ImportTable slot, which the panel system fills
// before the module starts; every call reads that slot afresh and takes the
// operation from its byte offset in the table. The module never writes the
// table or the slot.
#pragma once

#include "records.h"

#include <cstdint>

// Panel variable 752: the battery voltage as the panel system reports it,
// read by both voltmeters and by the charging step.
inline constexpr int32_t kBatteryVoltageVariable = 752;

uint64_t TreeRoutine1(void* root, uint64_t a2, uint64_t a3, uint64_t a4);
uint64_t TreeRoutine2(void* root, uint64_t argument);
uint64_t TreeRoutine3(void* root, uint64_t a2, uint64_t a3, uint64_t a4);
uint64_t TreeRoutine4(void* root, uint64_t a2, uint64_t a3, uint64_t a4);
uint64_t TreeRoutine5(void* root, int32_t argument);
uint64_t TreeRoutine6(void* root, uint64_t a2, uint64_t a3, uint64_t a4);
uint64_t TreeRoutine7(void* root, uint64_t a2, uint64_t a3, uint64_t a4);

// On return variable->value holds the current value of variable->variable_id.
void RefreshVariable(PanelVariable* variable);

int32_t AddNamedVariable(const char* name);
int32_t FindNamedVariable(const char* name);  // 0: no such variable
double ReadNamedVariable(int32_t id);
void WriteNamedVariable(int32_t id, double value);
