// The charging controller's connection start and stop, its dispatch handler
// and the charging step. Results of client operations are not examined,
// except the sign of the event subscription, which gates the definition.
#include "charging_controller.h"

#include "module_state.h"
#include "panel_service.h"

namespace {

constexpr uint32_t kOneSecondEvent = 65;
constexpr const char* kOneSecondEventName = "1sec";

constexpr uint32_t kVoltageDefinition = 128;
constexpr const char* kVoltageDatum = "ELECTRICAL BATTERY VOLTAGE";
constexpr const char* kVoltageUnit = "Volts";
constexpr float kVoltageEpsilon = 0.0f;

constexpr double kChargePerStep = 0.05;
constexpr double kVoltageCeiling = 24.0;

}  // namespace

constinit simlink::SimLinkClient* client = nullptr;
constinit double battery_voltage = 0.0;
constinit PanelVariable voltage_variable = {.variable_id = kBatteryVoltageVariable};

void start_connection() noexcept {
    simlink::ClientOpen(&client, module_path, nullptr, 0, nullptr, simlink::kNoConfiguration);
    // Stores the handler for this client; from then on the simulator drives
    // dispatch through the routine the client handed it.
    simlink::ClientDispatch(client, DispatchHandler, nullptr);
}

void stop_connection() noexcept {
    simlink::ClientClose(client);
    client = nullptr;  // the handle is dead after the close
}

void DispatchHandler(const void* message, uint32_t size, void* /*context*/) noexcept {
    uint32_t kind = 0;
    if (!simlink::ReadMessageKind(message, size, &kind)) return;

    switch (static_cast<simlink::MessageKind>(kind)) {
    case simlink::MessageKind::OpenReply:
        if (simlink::ClientSubscribeEvent(client, kOneSecondEvent, kOneSecondEventName) >= 0) {
            simlink::ClientDefineDatum(client, kVoltageDefinition, kVoltageDatum, kVoltageUnit,
                                       simlink::kDataTypeFloat64, kVoltageEpsilon,
                                       simlink::kUnassignedDatumId);
        }
        break;
    case simlink::MessageKind::Event:
        ChargingStep(message, size);
        break;
    default:
        break;
    }
}

void ChargingStep(const void* message, uint32_t size) noexcept {
    // A negative zero compares equal to 0.0 and so also means "off".
    if (charger_state.load(std::memory_order_relaxed) == 0.0) return;

    // An event message too short to hold an event id is some other event.
    uint32_t event_id = 0;
    if (!simlink::ReadEventId(message, size, &event_id) || event_id != kOneSecondEvent) return;

    // Adds to the voltage as reported now, so that whatever else moved it
    // since the last step is carried along.
    RefreshVariable(&voltage_variable);
    battery_voltage = voltage_variable.value + kChargePerStep;
    // Only the ceiling: no lower bound, and a NaN goes out unchanged.
    if (battery_voltage > kVoltageCeiling) battery_voltage = kVoltageCeiling;

    simlink::ClientSetObjectData(client, kVoltageDefinition, simlink::kUserAircraft, 0, 1,
                                 sizeof battery_voltage, &battery_voltage);
}
