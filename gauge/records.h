// The records the gauge module shares with the panel system: the two exported
// records, the gauge header, the element records, panel variables, mouse areas
// and needle scale points.
//
// The panel system reads these as raw bytes, so every layout is fixed: 4-byte
// packing (8-byte pointers and float64 values may start at any multiple of 4),
// and every size and named offset is pinned below. Reserved fields are explicit
// members that stay zero (null); the panel system fills some fields in place (a
// variable's `value`, a text element's `text`), the module never writes them.
#pragma once

#include <cstddef>
#include <cstdint>

struct ElementCommon;
struct GaugeHeader;
struct MouseArea;

// What the panel system calls in a gauge header. The routines hand their
// arguments on to the panel service's tree routines (see panel_service.h).
using GaugeTreeRoutine = uint64_t (*)(void* first, uint64_t a2, uint64_t a3, uint64_t a4);
using GaugeWideRoutine = uint64_t (*)(uint64_t argument);
using GaugeNarrowRoutine = uint64_t (*)(int32_t argument);

// Element callbacks get the address of their element; mouse handlers the panel
// system's mouse position record and event flags.
using ElementCallback = double (*)(void* element);
using MouseHandler = int32_t (*)(void* position, uint32_t mouse_flags);

using ModuleRoutine = void (*)();

#pragma pack(push, 4)

struct LinkageRecord {
    int32_t record_id;
    ModuleRoutine start_routine;
    ModuleRoutine stop_routine;
    uint32_t reserved_20 = 0;
    uint32_t reserved_24 = 0;
    uint32_t interface_version;
    GaugeHeader* gauges[4];  // null-terminated
};

struct ImportTableEntry {
    int32_t table_id;
    void* table;  // filled by the panel system
};

struct ImportTableRecord {
    ImportTableEntry entries[2];  // the panel service, then the end entry (id 0)
};

// The seven routines every gauge header carries, in their calling order.
struct GaugeRoutines {
    GaugeTreeRoutine routine_1;
    GaugeWideRoutine routine_2;
    GaugeTreeRoutine routine_3;
    GaugeTreeRoutine routine_4;
    GaugeNarrowRoutine routine_5;
    GaugeTreeRoutine routine_6;
    GaugeTreeRoutine routine_7;
};

struct GaugeHeader {
    int32_t header_version;
    const char* name;
    ElementCommon** roots;  // one entry: the root element
    GaugeRoutines routines;
    uint32_t reserved_76[2] = {};
    int32_t default_size;
    uint32_t reserved_88[11] = {};
    MouseArea* mouse_areas;  // or null
    uint32_t reserved_140[53] = {};
};

struct ElementCommon {
    int32_t element_kind;
    int32_t resource_id;  // -1: no bitmap
    int32_t x;
    int32_t y;
    int32_t reserved_16[2] = {};
    int32_t anchor_x;
    int32_t anchor_y;
    GaugeHeader* gauge;
    void* reserved_40 = nullptr;
    ElementCommon** children;  // null-terminated, or null
    void* reserved_56 = nullptr;
    uint32_t image_flags;
    uint32_t reserved_68[2] = {};
};

// element_kind values
inline constexpr int32_t kStaticImageKind = 0;
inline constexpr int32_t kNeedleKind = 1;
inline constexpr int32_t kTextKind = 2;
inline constexpr int32_t kImageSetKind = 4;

struct PanelVariable {
    int32_t variable_id;  // 0: none
    uint32_t reserved_4[3] = {};
    double value = 0.0;  // filled by the panel system
    uint32_t reserved_24[2] = {};
};

// For an active area the handler, for a label its text, otherwise null.
union MouseTarget {
    const void* none;
    MouseHandler handler;
    const char* label;
};

struct MouseArea {
    int32_t area_kind;
    int32_t box[4];  // left, top, then the extent
    int32_t cursor;
    int32_t text_id;
    uint32_t event_mask;
    int32_t reserved_32 = 0;
    MouseTarget target;
    void* reserved_44 = nullptr;
};

// area_kind values
inline constexpr int32_t kAreaEnd = 0;
inline constexpr int32_t kAreaOpen = 1;
inline constexpr int32_t kAreaActive = 2;
inline constexpr int32_t kAreaClose = 3;
inline constexpr int32_t kAreaLabel = 4;

struct StaticImageElement {
    ElementCommon common;
    uint32_t reserved_76[21] = {};
};

struct ImageSetElement {
    ElementCommon common;
    PanelVariable source;
    uint32_t reserved_108[2] = {};
    int32_t mode;
    uint32_t reserved_120[4] = {};
    int32_t image_count;
    uint32_t reserved_140[6] = {};
    ElementCallback callback;
    uint32_t reserved_172 = 0;
};

struct ScalePoint {
    int32_t px;
    int32_t py;
    double value;
    uint32_t reserved_16[2] = {};
};

struct NeedleElement {
    ElementCommon common;
    PanelVariable source;
    uint32_t reserved_108[10] = {};
    ScalePoint* scale;
    int32_t scale_count;
    int32_t needle_setting;
    uint32_t reserved_164[31] = {};
    ElementCallback callback;
    uint32_t reserved_296[2] = {};
};

struct TextElement {
    ElementCommon common;
    PanelVariable source;
    uint32_t reserved_108[30] = {};
    char* text;  // the panel system's buffer, stored here by the panel system
    uint32_t reserved_236[2] = {};
    int32_t box_width;
    int32_t box_height;
    uint32_t reserved_252[4] = {};
    uint32_t colours[3];
    uint32_t reserved_280[14] = {};
    char font_name[32];
    int32_t font_weight;
    int32_t unnamed_372;
    int32_t unnamed_376;
    int32_t unnamed_380;
    uint32_t reserved_384[5] = {};
    ElementCallback callback;
    uint32_t reserved_412[2] = {};
};

#pragma pack(pop)

static_assert(sizeof(void*) == 8 && sizeof(double) == 8);

static_assert(sizeof(LinkageRecord) == 64);
static_assert(offsetof(LinkageRecord, record_id) == 0);
static_assert(offsetof(LinkageRecord, start_routine) == 4);
static_assert(offsetof(LinkageRecord, stop_routine) == 12);
static_assert(offsetof(LinkageRecord, reserved_20) == 20);
static_assert(offsetof(LinkageRecord, reserved_24) == 24);
static_assert(offsetof(LinkageRecord, interface_version) == 28);
static_assert(offsetof(LinkageRecord, gauges) == 32);

static_assert(sizeof(ImportTableEntry) == 12);
static_assert(offsetof(ImportTableEntry, table_id) == 0);
static_assert(offsetof(ImportTableEntry, table) == 4);
static_assert(sizeof(ImportTableRecord) == 24);
static_assert(offsetof(ImportTableRecord, entries) == 0);

static_assert(sizeof(GaugeRoutines) == 56);
static_assert(offsetof(GaugeRoutines, routine_1) == 0);
static_assert(offsetof(GaugeRoutines, routine_2) == 8);
static_assert(offsetof(GaugeRoutines, routine_3) == 16);
static_assert(offsetof(GaugeRoutines, routine_4) == 24);
static_assert(offsetof(GaugeRoutines, routine_5) == 32);
static_assert(offsetof(GaugeRoutines, routine_6) == 40);
static_assert(offsetof(GaugeRoutines, routine_7) == 48);

static_assert(sizeof(GaugeHeader) == 352);
static_assert(offsetof(GaugeHeader, header_version) == 0);
static_assert(offsetof(GaugeHeader, name) == 4);
static_assert(offsetof(GaugeHeader, roots) == 12);
static_assert(offsetof(GaugeHeader, routines) == 20);
static_assert(offsetof(GaugeHeader, reserved_76) == 76);
static_assert(offsetof(GaugeHeader, default_size) == 84);
static_assert(offsetof(GaugeHeader, reserved_88) == 88);
static_assert(offsetof(GaugeHeader, mouse_areas) == 132);
static_assert(offsetof(GaugeHeader, reserved_140) == 140);

static_assert(sizeof(ElementCommon) == 76);
static_assert(offsetof(ElementCommon, element_kind) == 0);
static_assert(offsetof(ElementCommon, resource_id) == 4);
static_assert(offsetof(ElementCommon, x) == 8);
static_assert(offsetof(ElementCommon, y) == 12);
static_assert(offsetof(ElementCommon, reserved_16) == 16);
static_assert(offsetof(ElementCommon, anchor_x) == 24);
static_assert(offsetof(ElementCommon, anchor_y) == 28);
static_assert(offsetof(ElementCommon, gauge) == 32);
static_assert(offsetof(ElementCommon, reserved_40) == 40);
static_assert(offsetof(ElementCommon, children) == 48);
static_assert(offsetof(ElementCommon, reserved_56) == 56);
static_assert(offsetof(ElementCommon, image_flags) == 64);
static_assert(offsetof(ElementCommon, reserved_68) == 68);

static_assert(sizeof(PanelVariable) == 32);
static_assert(offsetof(PanelVariable, variable_id) == 0);
static_assert(offsetof(PanelVariable, reserved_4) == 4);
static_assert(offsetof(PanelVariable, value) == 16);
static_assert(offsetof(PanelVariable, reserved_24) == 24);

static_assert(sizeof(MouseTarget) == 8);
static_assert(sizeof(MouseArea) == 52);
static_assert(offsetof(MouseArea, area_kind) == 0);
static_assert(offsetof(MouseArea, box) == 4);
static_assert(offsetof(MouseArea, cursor) == 20);
static_assert(offsetof(MouseArea, text_id) == 24);
static_assert(offsetof(MouseArea, event_mask) == 28);
static_assert(offsetof(MouseArea, reserved_32) == 32);
static_assert(offsetof(MouseArea, target) == 36);
static_assert(offsetof(MouseArea, reserved_44) == 44);

static_assert(sizeof(StaticImageElement) == 160);
static_assert(offsetof(StaticImageElement, common) == 0);
static_assert(offsetof(StaticImageElement, reserved_76) == 76);

static_assert(sizeof(ImageSetElement) == 176);
static_assert(offsetof(ImageSetElement, common) == 0);
static_assert(offsetof(ImageSetElement, source) == 76);
static_assert(offsetof(ImageSetElement, reserved_108) == 108);
static_assert(offsetof(ImageSetElement, mode) == 116);
static_assert(offsetof(ImageSetElement, reserved_120) == 120);
static_assert(offsetof(ImageSetElement, image_count) == 136);
static_assert(offsetof(ImageSetElement, reserved_140) == 140);
static_assert(offsetof(ImageSetElement, callback) == 164);
static_assert(offsetof(ImageSetElement, reserved_172) == 172);

static_assert(sizeof(ScalePoint) == 24);
static_assert(offsetof(ScalePoint, px) == 0);
static_assert(offsetof(ScalePoint, py) == 4);
static_assert(offsetof(ScalePoint, value) == 8);
static_assert(offsetof(ScalePoint, reserved_16) == 16);

static_assert(sizeof(NeedleElement) == 304);
static_assert(offsetof(NeedleElement, common) == 0);
static_assert(offsetof(NeedleElement, source) == 76);
static_assert(offsetof(NeedleElement, reserved_108) == 108);
static_assert(offsetof(NeedleElement, scale) == 148);
static_assert(offsetof(NeedleElement, scale_count) == 156);
static_assert(offsetof(NeedleElement, needle_setting) == 160);
static_assert(offsetof(NeedleElement, reserved_164) == 164);
static_assert(offsetof(NeedleElement, callback) == 288);
static_assert(offsetof(NeedleElement, reserved_296) == 296);

static_assert(sizeof(TextElement) == 420);
static_assert(offsetof(TextElement, common) == 0);
static_assert(offsetof(TextElement, source) == 76);
static_assert(offsetof(TextElement, reserved_108) == 108);
static_assert(offsetof(TextElement, text) == 228);
static_assert(offsetof(TextElement, reserved_236) == 236);
static_assert(offsetof(TextElement, box_width) == 244);
static_assert(offsetof(TextElement, box_height) == 248);
static_assert(offsetof(TextElement, reserved_252) == 252);
static_assert(offsetof(TextElement, colours) == 268);
static_assert(offsetof(TextElement, reserved_280) == 280);
static_assert(offsetof(TextElement, font_name) == 336);
static_assert(offsetof(TextElement, font_weight) == 368);
static_assert(offsetof(TextElement, unnamed_372) == 372);
static_assert(offsetof(TextElement, unnamed_376) == 376);
static_assert(offsetof(TextElement, unnamed_380) == 380);
static_assert(offsetof(TextElement, reserved_384) == 384);
static_assert(offsetof(TextElement, callback) == 404);
static_assert(offsetof(TextElement, reserved_412) == 412);
