// The two voltmeters: "meter", a 302 x 302 dial whose needle shows 0 to 30 V,
// and "digital meter", a 50 x 25 read-out such as "24.00V". Both show panel
// variable 752, which the panel system fills into each element's source
// before it calls the element's callback.
//
// The callbacks read only their own element and write only the panel
// system's text buffer, never more than its 7 bytes.
#include "module_state.h"
#include "panel_service.h"

#include <cstdio>
#include <cstring>

namespace {

// The needle points towards (px, py) on the face when it shows value; the
// points lie about 150 pixels from the pivot at (151, 151), 40 degrees apart.
constinit ScalePoint meter_scale[7] = {
    {.px = 18, .py = 226, .value = 0.0},
    {.px = 2, .py = 124, .value = 5.0},
    {.px = 52, .py = 34, .value = 10.0},
    {.px = 150, .py = 1, .value = 15.0},
    {.px = 247, .py = 34, .value = 20.0},
    {.px = 298, .py = 124, .value = 25.0},
    {.px = 282, .py = 226, .value = 30.0},
};

constinit NeedleElement meter_needle = {
    .common = {
        .element_kind = kNeedleKind,
        .resource_id = 1024,
        .x = 151, .y = 151,            // the centre of the face
        .anchor_x = 52, .anchor_y = 11,  // the hole in the needle's hub
        .gauge = &meter_header,
        .children = nullptr,
        .image_flags = 0x83,
    },
    .source = {.variable_id = kBatteryVoltageVariable},
    .scale = meter_scale,
    .scale_count = 7,
    .needle_setting = 5,
    .callback = MeterNeedleCallback,
};

constinit ElementCommon* meter_bezel_children[] = {&meter_needle.common, nullptr};

constinit StaticImageElement meter_bezel = {
    .common = {
        .element_kind = kStaticImageKind,
        .resource_id = 1280,
        .x = 0, .y = 0,
        .anchor_x = 0, .anchor_y = 0,
        .gauge = &meter_header,
        .children = meter_bezel_children,
        .image_flags = 0x83,
    },
};

constinit ElementCommon* meter_face_children[] = {&meter_bezel.common, nullptr};

constinit StaticImageElement meter_face = {
    .common = {
        .element_kind = kStaticImageKind,
        .resource_id = 768,
        .x = 0, .y = 0,
        .anchor_x = 0, .anchor_y = 0,
        .gauge = &meter_header,
        .children = meter_face_children,
        .image_flags = 0x83,
    },
};

constinit ElementCommon* meter_roots[] = {&meter_face.common};

// A label only, with a text the panel system supplies; no active area.
constinit MouseArea meter_mouse_areas[4] = {
    {.area_kind = kAreaOpen, .box = {0, 0, 0, 0}, .cursor = -1, .text_id = 0,
     .event_mask = 0, .target = {.none = nullptr}},
    {.area_kind = kAreaLabel, .box = {0, 0, 0, 0}, .cursor = -1, .text_id = 13518,
     .event_mask = 0, .target = {.none = nullptr}},
    {.area_kind = kAreaClose, .box = {0, 0, 0, 0}, .cursor = -1, .text_id = 0,
     .event_mask = 0, .target = {.none = nullptr}},
    {.area_kind = kAreaEnd, .box = {0, 0, 0, 0}, .cursor = -1, .text_id = 0,
     .event_mask = 0, .target = {.none = nullptr}},
};

constinit TextElement digital_meter_text = {
    .common = {
        .element_kind = kTextKind,
        .resource_id = -1,
        .x = 0, .y = 3,  // the box fills the plate below its top three rows
        .anchor_x = 0, .anchor_y = 0,
        .gauge = &digital_meter_header,
        .children = nullptr,
        .image_flags = 0x83,
    },
    .source = {.variable_id = kBatteryVoltageVariable},
    .text = nullptr,
    .box_width = 50,
    .box_height = 22,
    .colours = {0x000000FF, 0x000000FF, 0x000000FF},
    .font_name = "Quartz",
    .font_weight = 400,
    .unnamed_372 = 1,
    .unnamed_376 = 1,
    .unnamed_380 = 7,
    .callback = DigitalTextCallback,
};

constinit ElementCommon* digital_meter_background_children[] = {&digital_meter_text.common,
                                                                nullptr};

constinit StaticImageElement digital_meter_background = {
    .common = {
        .element_kind = kStaticImageKind,
        .resource_id = 256,
        .x = 0, .y = 0,
        .anchor_x = 0, .anchor_y = 0,
        .gauge = &digital_meter_header,
        .children = digital_meter_background_children,
        .image_flags = 0x83,
    },
};

constinit ElementCommon* digital_meter_roots[] = {&digital_meter_background.common};

constexpr double kNeedleMaximum = 30.0;

// The panel system's text buffer holds 7 bytes: 6 characters and the NUL.
constexpr std::size_t kTextBufferSize = 7;
constexpr char kUnfitText[] = "--.--V";
static_assert(sizeof kUnfitText <= kTextBufferSize);

}  // namespace

constinit GaugeHeader meter_header = {
    .header_version = 800,
    .name = "meter",
    .roots = meter_roots,
    .routines = kGaugeRoutines,
    .default_size = 80,
    .mouse_areas = meter_mouse_areas,
};

constinit GaugeHeader digital_meter_header = {
    .header_version = 800,
    .name = "digital meter",
    .roots = digital_meter_roots,
    .routines = kGaugeRoutines,
    .default_size = 50,
    .mouse_areas = nullptr,
};

// Only a ceiling: a value below the scale or a NaN is handed back as it came.
double MeterNeedleCallback(void* element) noexcept {
    const double value = static_cast<const NeedleElement*>(element)->source.value;
    return value > kNeedleMaximum ? kNeedleMaximum : value;
}

// A value whose text needs more than 6 characters (100.00 and above, -10.00
// and below after rounding, or a long spelling of a NaN) shows "--.--V".
double DigitalTextCallback(void* element) noexcept {
    const auto* text_element = static_cast<const TextElement*>(element);
    char* buffer = text_element->text;
    if (buffer == nullptr) return 0.0;

    char formatted[32];
    const int length = std::snprintf(formatted, sizeof formatted, "%2.2fV",
                                     text_element->source.value);
    const bool fits = length >= 0 && static_cast<std::size_t>(length) < kTextBufferSize;
    const char* shown = fits ? formatted : kUnfitText;
    std::memcpy(buffer, shown, std::strlen(shown) + 1);
    return 0.0;
}
