// The "charger" gauge: a 50 x 25 two-position switch for the battery charger.
// Its state is the named variable "BatteryCharger" (0 off, 1 on); the gauge
// shows it, turns it over on a click, and keeps charger_state, the copy the
// charging step acts on. Any other value of the variable is turned into 1.
//
// The records are the panel system's to read and fill in place; the
// callbacks read and write only charger_variable, charger_state and the
// named variable.
#include "module_state.h"

#include "panel_service.h"

namespace {

constinit ImageSetElement charger_switch_image = {
    .common = {
        .element_kind = kImageSetKind,
        .resource_id = 512,  // 512 off, 513 on
        .x = 0, .y = 0,
        .anchor_x = 0, .anchor_y = 0,
        .gauge = &charger_header,
        .children = nullptr,
        .image_flags = 0x83,
    },
    .source = {.variable_id = 0},  // the picture comes from the callback alone
    .mode = 3,
    .image_count = 2,
    .callback = ChargerImageCallback,
};

constinit ElementCommon* charger_background_children[] = {&charger_switch_image.common, nullptr};

constinit StaticImageElement charger_background = {
    .common = {
        .element_kind = kStaticImageKind,
        .resource_id = 256,
        .x = 0, .y = 0,
        .anchor_x = 0, .anchor_y = 0,
        .gauge = &charger_header,
        .children = charger_background_children,
        .image_flags = 0x4083,
    },
};

constinit ElementCommon* charger_roots[] = {&charger_background.common};

constinit MouseArea charger_mouse_areas[5] = {
    {.area_kind = kAreaOpen, .box = {0, 0, 0, 0}, .cursor = -1, .text_id = 0,
     .event_mask = 0, .target = {.none = nullptr}},
    {.area_kind = kAreaLabel, .box = {0, 0, 0, 0}, .cursor = -1, .text_id = 0,
     .event_mask = 0, .target = {.label = "Battery Charger"}},
    {.area_kind = kAreaActive, .box = {0, 0, 50, 25}, .cursor = 5, .text_id = 0,
     .event_mask = 0x20000000, .target = {.handler = ChargerClickHandler}},
    {.area_kind = kAreaClose, .box = {0, 0, 0, 0}, .cursor = -1, .text_id = 0,
     .event_mask = 0, .target = {.none = nullptr}},
    {.area_kind = kAreaEnd, .box = {0, 0, 0, 0}, .cursor = -1, .text_id = 0,
     .event_mask = 0, .target = {.none = nullptr}},
};

}  // namespace

constinit GaugeHeader charger_header = {
    .header_version = 800,
    .name = "charger",
    .roots = charger_roots,
    .routines = kGaugeRoutines,
    .default_size = 50,
    .mouse_areas = charger_mouse_areas,
};

double ChargerImageCallback(void* /*element*/) noexcept {
    const double value = ReadNamedVariable(charger_variable.id);
    charger_variable.value = value;
    charger_state.store(value, std::memory_order_relaxed);
    // A negative zero compares equal to 0.0 and is shown as off.
    if (value == 0.0 || value == 1.0) return value;

    // Anything else, a NaN included, means on and is written back as 1.
    // charger_variable keeps the value read, so a click computes from it.
    charger_state.store(1.0, std::memory_order_relaxed);
    WriteNamedVariable(charger_variable.id, 1.0);
    return 1.0;
}

// Turns off only when the last value read was exactly 1; on in every other
// case, NaN included. The value read stays as it was: the next image update
// reads the new state back.
int32_t ChargerClickHandler(void* /*position*/, uint32_t /*mouse_flags*/) noexcept {
    const double turned = 1.0 - charger_variable.value;
    charger_state.store(turned, std::memory_order_relaxed);
    if (turned == 0.0) {
        WriteNamedVariable(charger_variable.id, 0.0);
    } else {
        charger_state.store(1.0, std::memory_order_relaxed);
        WriteNamedVariable(charger_variable.id, 1.0);
    }
    return 0;
}
