// The charging controller: the module's one SimLink connection, opened at
// module start and closed at module stop. On the open reply it subscribes to
// the "1sec" system event and defines the battery-voltage datum; on each of
// those events, while the charger switch is on, it raises the battery voltage
// by 0.05 V (never above 24 V) on the user's aircraft.
//
// Everything here except start and stop runs on whatever thread runs the
// client's dispatch; none of it takes a lock (see module_state.h).
#pragma once

#include "records.h"

#include <simlink/simlink.h>

#include <cstdint>

// The connection; null when opening failed, and again after the stop.
extern simlink::SimLinkClient* client;

// The value the last charging step sent. Its address goes to the client.
extern double battery_voltage;

// Panel variable 752, the battery voltage as the panel system reports it.
extern PanelVariable voltage_variable;

void start_connection() noexcept;
void stop_connection() noexcept;

void DispatchHandler(const void* message, uint32_t size, void* context) noexcept;
void ChargingStep(const void* message, uint32_t size) noexcept;
