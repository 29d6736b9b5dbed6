// The panel system's own view of the records a gauge module exports: byte
// offsets and sizes, and unaligned reads and writes at those offsets.
//
// The host never includes the module's headers. It reads the module's records
// through these numbers only, so a layout mistake in the module shows up as a
// wrong value here instead of passing on both sides. Records are packed to 4
// bytes, so 8-byte pointers may sit at offsets such as 4 or 12: every access
// goes through memcpy, never through a cast to a wider type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace host::layout {

// Linkage.
inline constexpr std::size_t kLinkageSize = 64;
inline constexpr std::size_t kLinkageRecordId = 0;          // int32
inline constexpr std::size_t kLinkageStartRoutine = 4;      // pointer
inline constexpr std::size_t kLinkageStopRoutine = 12;      // pointer
inline constexpr std::size_t kLinkageInterfaceVersion = 28; // uint32
inline constexpr std::size_t kLinkageGauges = 32;           // null-terminated pointers
inline constexpr std::size_t kLinkageGaugeSlots = 4;

// ImportTable: 12-byte entries (int32 table id, pointer), ended by id 0.
inline constexpr std::size_t kImportEntrySize = 12;
inline constexpr std::size_t kImportTableId = 0;
inline constexpr std::size_t kImportTablePointer = 4;
inline constexpr int32_t kPanelServiceTableId = 15;

// GaugeHeader.
inline constexpr std::size_t kGaugeHeaderSize = 352;
inline constexpr std::size_t kHeaderVersion = 0;      // int32
inline constexpr std::size_t kHeaderName = 4;         // pointer to text
inline constexpr std::size_t kHeaderRoots = 12;       // pointer to a one-entry array
inline constexpr std::size_t kHeaderRoutines = 20;    // 7 pointers
inline constexpr std::size_t kHeaderRoutineCount = 7;
inline constexpr std::size_t kHeaderDefaultSize = 84; // int32
inline constexpr std::size_t kHeaderMouseAreas = 132; // pointer

// ElementCommon, at the start of every element.
inline constexpr std::size_t kElementCommonSize = 76;
inline constexpr std::size_t kElementKind = 0;
inline constexpr std::size_t kElementResourceId = 4;
inline constexpr std::size_t kElementX = 8;
inline constexpr std::size_t kElementY = 12;
inline constexpr std::size_t kElementAnchorX = 24;
inline constexpr std::size_t kElementAnchorY = 28;
inline constexpr std::size_t kElementGauge = 32;     // pointer
inline constexpr std::size_t kElementChildren = 48;  // pointer to null-terminated array
inline constexpr std::size_t kElementImageFlags = 64;

enum ElementKind : int32_t {
    kStaticImage = 0,
    kNeedle = 1,
    kText = 2,
    kImageSet = 4,
};

// Element record sizes by kind.
inline constexpr std::size_t kStaticImageSize = 160;
inline constexpr std::size_t kImageSetSize = 176;
inline constexpr std::size_t kNeedleSize = 304;
inline constexpr std::size_t kTextSize = 420;

// PanelVariable, alone or as an element's source at kElementSource.
inline constexpr std::size_t kPanelVariableSize = 32;
inline constexpr std::size_t kVariableId = 0;     // int32
inline constexpr std::size_t kVariableValue = 16; // float64
inline constexpr std::size_t kElementSource = 76;

// ImageSetElement.
inline constexpr std::size_t kImageSetMode = 116;
inline constexpr std::size_t kImageSetCount = 136;
inline constexpr std::size_t kImageSetCallback = 164;

// NeedleElement and its ScalePoint records.
inline constexpr std::size_t kNeedleScale = 148;       // pointer
inline constexpr std::size_t kNeedleScaleCount = 156;  // int32
inline constexpr std::size_t kNeedleSetting = 160;     // int32
inline constexpr std::size_t kNeedleCallback = 288;    // pointer
inline constexpr std::size_t kScalePointSize = 24;
inline constexpr std::size_t kScalePointX = 0;      // int32
inline constexpr std::size_t kScalePointY = 4;      // int32
inline constexpr std::size_t kScalePointValue = 8;  // float64

// TextElement.
inline constexpr std::size_t kTextBuffer = 228;     // pointer the host fills
inline constexpr std::size_t kTextBoxWidth = 244;
inline constexpr std::size_t kTextBoxHeight = 248;
inline constexpr std::size_t kTextColours = 268;    // 3 uint32 COLORREF
inline constexpr std::size_t kTextColourCount = 3;
inline constexpr std::size_t kTextFontName = 336;   // 32 bytes
inline constexpr std::size_t kTextFontNameSize = 32;
inline constexpr std::size_t kTextFontWeight = 368;
inline constexpr std::size_t kTextUnnamed = 372;    // 3 int32
inline constexpr std::size_t kTextCallback = 404;
inline constexpr std::size_t kTextMinimumBuffer = 7;

// MouseArea; a list ends with a record of kind 0.
inline constexpr std::size_t kMouseAreaSize = 52;
inline constexpr std::size_t kAreaKind = 0;
inline constexpr std::size_t kAreaBox = 4;  // 4 int32: left, top, width, height
inline constexpr std::size_t kAreaCursor = 20;
inline constexpr std::size_t kAreaTextId = 24;
inline constexpr std::size_t kAreaEventMask = 28;
inline constexpr std::size_t kAreaTarget = 36;  // pointer

enum AreaKind : int32_t {
    kAreaEnd = 0,
    kAreaOpen = 1,
    kAreaActive = 2,
    kAreaClose = 3,
    kAreaLabel = 4,
};

// PanelService: 8-byte operation pointers at these byte offsets.
inline constexpr std::size_t kServiceSlots = 64;
inline constexpr std::size_t kTreeRoutineOffsets[7] = {176, 184, 192, 200, 208, 216, 232};
inline constexpr std::size_t kRefreshVariable = 304;
inline constexpr std::size_t kAddNamedVariable = 392;
inline constexpr std::size_t kFindNamedVariable = 400;
inline constexpr std::size_t kReadNamedVariable = 408;
inline constexpr std::size_t kWriteNamedVariable = 424;

// The panel variable that reports the battery voltage.
inline constexpr int32_t kBatteryVoltageVariable = 752;

template <typename T>
T ReadAt(const void* base, std::size_t offset) noexcept {
    T value;
    std::memcpy(&value, static_cast<const unsigned char*>(base) + offset, sizeof value);
    return value;
}

template <typename T>
void WriteAt(void* base, std::size_t offset, T value) noexcept {
    std::memcpy(static_cast<unsigned char*>(base) + offset, &value, sizeof value);
}

inline const void* PointerAt(const void* base, std::size_t offset) noexcept {
    return ReadAt<const void*>(base, offset);
}

}  // namespace host::layout
