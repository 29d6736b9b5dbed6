// The module's exported records byte for byte, read at their offsets through
// the host's own layout: every record is described by its non-zero fields,
// and every byte not described must be 0 (reserved fields, null pointers).
#include "module_fixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace L = host::layout;
using gauge_test::ModuleTest;

// One run of expected bytes at an offset. The length of bytes sets how much of the record the
// field claims; with anyPointer their contents don't matter, because ExpectRecord leaves those
// positions out of the byte comparison.
struct Field {
    std::size_t offset;
    std::vector<unsigned char> bytes;
    bool anyPointer = false;  // any non-null pointer
};

// Copies v's own bytes, so the width comes from T: an int32_t claims 4 bytes, a double 8. The
// wrappers below fix T by their parameter type, so a plain literal such as 0xFF can't choose the
// wrong width.
template <typename T>
Field Value(std::size_t offset, T v) {
    Field f{offset, std::vector<unsigned char>(sizeof v)};
    std::memcpy(f.bytes.data(), &v, sizeof v);
    return f;
}
Field I32(std::size_t o, int32_t v) { return Value(o, v); }
Field U32(std::size_t o, uint32_t v) { return Value(o, v); }
Field F64(std::size_t o, double v) { return Value(o, v); }
// A null p gives zero bytes, the same as leaving the field out, which is how elements without
// children are described.
Field Ptr(std::size_t o, const void* p) { return Value(o, p); }
// For addresses a test can't know beforehand, such as a callback inside the module. The eight zero
// bytes only reserve the width of a pointer.
Field AnyPtr(std::size_t o) { return Field{o, std::vector<unsigned char>(8), true}; }
// Pads with zeros up to width, so the tail is checked as well: "Quartz" in 32 bytes means 6
// letters and 26 zeros. s must not be longer than width, since the copy is bounded by s alone.
Field Text(std::size_t o, const std::string& s, std::size_t width) {
    Field f{o, std::vector<unsigned char>(width, 0)};
    std::memcpy(f.bytes.data(), s.data(), s.size());
    return f;
}

// Compares the record with the fields and zeros everywhere else.
void ExpectRecord(const void* record, std::size_t size, const std::vector<Field>& fields, const std::string& what) {
    ASSERT_NE(record, nullptr) << what;
    std::vector<unsigned char> expected(size, 0);
    std::vector<bool> anyPointer(size, false);
    for (const Field& f : fields) {
        // Stops before a field could be copied past the end of expected. The fatal assertion
        // leaves only this function, so the calling test goes on to its next record.
        ASSERT_LE(f.offset + f.bytes.size(), size) << what;
        std::memcpy(expected.data() + f.offset, f.bytes.data(), f.bytes.size());
        // The address may be anything but null, so its eight positions are masked here and tested
        // as a whole instead.
        if (f.anyPointer) {
            const void* p = L::PointerAt(record, f.offset);
            EXPECT_NE(p, nullptr) << what << ": pointer at " << f.offset;
            for (std::size_t i = 0; i < 8; ++i) anyPointer[f.offset + i] = true;
        }
    }
    const auto* actual = static_cast<const unsigned char*>(record);
    std::ostringstream wrong;
    for (std::size_t i = 0; i < size; ++i)
        if (!anyPointer[i] && actual[i] != expected[i])
            wrong << " [" << i << "]=" << int(actual[i]) << " (expected " << int(expected[i]) << ")";
    EXPECT_TRUE(wrong.str().empty()) << what << ":" << wrong.str();
}

// The fields that the element kinds checked here share; a test appends the rest with operator+.
// children may be null, and resource is -1 for the text element, which makes its four bytes 0xFF.
std::vector<Field> Common(int32_t kind, int32_t resource, int32_t x, int32_t y, int32_t ax, int32_t ay,
                          const void* gauge, const void* children, uint32_t flags) {
    return {I32(L::kElementKind, kind),     I32(L::kElementResourceId, resource), I32(L::kElementX, x),
            I32(L::kElementY, y),           I32(L::kElementAnchorX, ax),          I32(L::kElementAnchorY, ay),
            Ptr(L::kElementGauge, gauge),   Ptr(L::kElementChildren, children),   U32(L::kElementImageFlags, flags)};
}

std::vector<Field> operator+(std::vector<Field> a, const std::vector<Field>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(ModuleTest, LinkageAndImportTableHoldTheirValues) {
    const void* gauges[3] = {panel.Gauge("charger"), panel.Gauge("meter"), panel.Gauge("digital meter")};
    ExpectRecord(panel.Linkage(), L::kLinkageSize,
                 {I32(L::kLinkageRecordId, 0x13), AnyPtr(L::kLinkageStartRoutine), AnyPtr(L::kLinkageStopRoutine),
                  U32(L::kLinkageInterfaceVersion, 0x900), Ptr(L::kLinkageGauges, gauges[0]),
                  Ptr(L::kLinkageGauges + 8, gauges[1]), Ptr(L::kLinkageGauges + 16, gauges[2])},
                 "Linkage");
    EXPECT_EQ(panel.GaugeNames(), (std::vector<std::string>{"charger", "meter", "digital meter"}));
    // The host filled the slot on load; the file itself holds null there.
    ExpectRecord(panel.ImportTable(), 24, {I32(0, 15), Ptr(4, panel.ServiceTable())}, "ImportTable after load");
    // Unload has to come first. Windows keeps one image of a DLL per process, so loading it while
    // still in use would only return the image whose slot the host has filled.
    panel.Unload();
    HMODULE raw = ::LoadLibraryW(test_support::ModuleBesideThisProgram().c_str());
    ASSERT_NE(raw, nullptr);
    // With only offset 0 described, the pointer slot at bytes 4 to 11 must now be zero. A missing
    // export gives null, which ExpectRecord reports.
    ExpectRecord(reinterpret_cast<const void*>(::GetProcAddress(raw, "ImportTable")), 24, {I32(0, 15)},
                 "ImportTable in the file");
    ::FreeLibrary(raw);
}

TEST_F(ModuleTest, GaugeHeadersElementsAndMouseAreasHoldTheirValues) {
    const void* charger = panel.Gauge("charger");
    const void* meter = panel.Gauge("meter");
    const void* digital = panel.Gauge("digital meter");
    ASSERT_TRUE(charger && meter && digital);

    // The seven routines are the same in all three headers.
    std::vector<Field> routines;
    // Reads the routines from the charger's header and expects the same addresses in all three.
    // For the charger itself that compares a value with itself, so there only the null check
    // carries weight.
    for (std::size_t i = 0; i < 7; ++i) {
        const void* r = L::PointerAt(charger, L::kHeaderRoutines + 8 * i);
        EXPECT_NE(r, nullptr) << "routine " << i + 1;
        routines.push_back(Ptr(L::kHeaderRoutines + 8 * i, r));
    }
    struct HeaderCase {
        const void* header;
        const char* name;
        int32_t defaultSize;
        bool mouseAreas;
    } headers[] = {{charger, "charger", 50, true}, {meter, "meter", 80, true}, {digital, "digital meter", 50, false}};
    for (const HeaderCase& h : headers) {
        std::vector<Field> f = {I32(L::kHeaderVersion, 800), AnyPtr(L::kHeaderName), AnyPtr(L::kHeaderRoots),
                                I32(L::kHeaderDefaultSize, h.defaultSize)};
        if (h.mouseAreas) f.push_back(AnyPtr(L::kHeaderMouseAreas));
        ExpectRecord(h.header, L::kGaugeHeaderSize, f + routines, h.name);
        EXPECT_STREQ(static_cast<const char*>(L::PointerAt(h.header, L::kHeaderName)), h.name);
    }

    // Element trees: each element, its children array (null-terminated).
    const void* chargerPlate = host::PanelHost::Root(charger);
    // The number is a depth: Element goes down through first children that many times, so the
    // needle at 2 hangs below the bezel at 1.
    const void* switchImage = Element("charger", 1);
    const void* face = host::PanelHost::Root(meter);
    const void* bezel = Element("meter", 1);
    const void* needle = Element("meter", 2);
    const void* digitalPlate = host::PanelHost::Root(digital);
    const void* text = Element("digital meter", 1);
    ASSERT_TRUE(chargerPlate && switchImage && face && bezel && needle && digitalPlate && text);
    // Reads the pointer from the record under test, so in Common it merely accounts for those
    // bytes. The loop below is what checks the children: exactly one for each parent, and the
    // right one.
    auto childList = [](const void* e) { return L::PointerAt(e, L::kElementChildren); };
    for (auto [parent, child] : {std::pair{chargerPlate, switchImage}, std::pair{face, bezel}, std::pair{bezel, needle},
                                 std::pair{digitalPlate, text}})
        EXPECT_EQ(host::PanelHost::Children(parent), std::vector<const void*>{child});

    struct ElementCase {
        const char* what;
        const void* element;
        std::size_t size;
        std::vector<Field> fields;
    } elements[] = {
        {"charger background", chargerPlate, L::kStaticImageSize,
         Common(0, 256, 0, 0, 0, 0, charger, childList(chargerPlate), 0x4083)},
        {"charger switch image", switchImage, L::kImageSetSize,
         Common(4, 512, 0, 0, 0, 0, charger, nullptr, 0x83) +
             std::vector<Field>{I32(L::kImageSetMode, 3), I32(L::kImageSetCount, 2), AnyPtr(L::kImageSetCallback)}},
        {"meter face", face, L::kStaticImageSize, Common(0, 768, 0, 0, 0, 0, meter, childList(face), 0x83)},
        {"meter bezel", bezel, L::kStaticImageSize, Common(0, 1280, 0, 0, 0, 0, meter, childList(bezel), 0x83)},
        {"meter needle", needle, L::kNeedleSize,
         Common(1, 1024, 151, 151, 52, 11, meter, nullptr, 0x83) +
             std::vector<Field>{I32(L::kElementSource, 752), AnyPtr(L::kNeedleScale), I32(L::kNeedleScaleCount, 7),
                                I32(L::kNeedleSetting, 5), AnyPtr(L::kNeedleCallback)}},
        {"digital background", digitalPlate, L::kStaticImageSize,
         Common(0, 256, 0, 0, 0, 0, digital, childList(digitalPlate), 0x83)},
        {"digital text", text, L::kTextSize,
         Common(2, -1, 0, 3, 0, 0, digital, nullptr, 0x83) +
             std::vector<Field>{I32(L::kElementSource, 752), I32(L::kTextBoxWidth, 50), I32(L::kTextBoxHeight, 22),
                                U32(L::kTextColours, 0xFF), U32(L::kTextColours + 4, 0xFF),
                                U32(L::kTextColours + 8, 0xFF), Text(L::kTextFontName, "Quartz", 32),
                                I32(L::kTextFontWeight, 400), I32(L::kTextUnnamed, 1), I32(L::kTextUnnamed + 4, 1),
                                I32(L::kTextUnnamed + 8, 7), AnyPtr(L::kTextCallback)}},
    };
    for (const ElementCase& e : elements) ExpectRecord(e.element, e.size, e.fields, e.what);

    // The needle's scale table.
    struct ScaleCase {
        int32_t px, py;
        double value;
    } scale[] = {{18, 226, 0.0}, {2, 124, 5.0}, {52, 34, 10.0}, {150, 1, 15.0},
                 {247, 34, 20.0}, {298, 124, 25.0}, {282, 226, 30.0}};
    // The needle record was compared above with a count of 7, which is what entitles the loop to
    // read seven points from here. Point 3, for example, starts at 3 * kScalePointSize and must
    // hold 150, 1 and 15.0.
    const auto* points = static_cast<const unsigned char*>(L::PointerAt(needle, L::kNeedleScale));
    ASSERT_NE(points, nullptr);
    for (std::size_t i = 0; i < 7; ++i)
        ExpectRecord(points + i * L::kScalePointSize, L::kScalePointSize,
                     {I32(L::kScalePointX, scale[i].px), I32(L::kScalePointY, scale[i].py),
                      F64(L::kScalePointValue, scale[i].value)},
                     "scale point " + std::to_string(i));

    // Mouse areas: kind, box, cursor, text id, mask, target.
    struct AreaCase {
        int32_t kind;
        int32_t box[4];
        int32_t cursor;
        int32_t textId;
        uint32_t mask;
        bool target;
    };
    // Walks as many consecutive records as the list has entries, without looking for an end
    // marker, so the list must include the closing kind 0 entry for it to be checked. The fatal
    // assertions inside leave only the lambda.
    auto expectAreas = [&](const void* gauge, const std::vector<AreaCase>& areas, const std::string& what) {
        const auto* first = static_cast<const unsigned char*>(L::PointerAt(gauge, L::kHeaderMouseAreas));
        ASSERT_NE(first, nullptr);
        for (std::size_t i = 0; i < areas.size(); ++i) {
            const AreaCase& a = areas[i];
            std::vector<Field> f = {I32(L::kAreaKind, a.kind),         I32(L::kAreaBox, a.box[0]),
                                    I32(L::kAreaBox + 4, a.box[1]),    I32(L::kAreaBox + 8, a.box[2]),
                                    I32(L::kAreaBox + 12, a.box[3]),   I32(L::kAreaCursor, a.cursor),
                                    I32(L::kAreaTextId, a.textId),     U32(L::kAreaEventMask, a.mask)};
            if (a.target) f.push_back(AnyPtr(L::kAreaTarget));
            ExpectRecord(first + i * L::kMouseAreaSize, L::kMouseAreaSize, f, what + " area " + std::to_string(i));
        }
    };
    // The third entry is the clickable one. Its box 0, 0, 50, 25 takes a click at 49, 24, while x
    // 50 or y 25 is already outside.
    expectAreas(charger,
                {{1, {0, 0, 0, 0}, -1, 0, 0, false},
                 {4, {0, 0, 0, 0}, -1, 0, 0, true},
                 {2, {0, 0, 50, 25}, 5, 0, 0x20000000, true},
                 {3, {0, 0, 0, 0}, -1, 0, 0, false},
                 {0, {0, 0, 0, 0}, -1, 0, 0, false}},
                "charger");
    // Each entry has mask 0 and an empty box here. The second differs from the charger's by its
    // text id 13518 with a null target.
    expectAreas(meter,
                {{1, {0, 0, 0, 0}, -1, 0, 0, false},
                 {4, {0, 0, 0, 0}, -1, 13518, 0, false},
                 {3, {0, 0, 0, 0}, -1, 0, 0, false},
                 {0, {0, 0, 0, 0}, -1, 0, 0, false}},
                "meter");
    // Steps one record past the first area to the kind 4 entry, whose target was only known to be
    // non-null, and reads the text there.
    const void* label = L::PointerAt(static_cast<const unsigned char*>(L::PointerAt(charger, L::kHeaderMouseAreas)) +
                                         L::kMouseAreaSize,
                                     L::kAreaTarget);
    EXPECT_STREQ(static_cast<const char*>(label), "Battery Charger");
}

}  // namespace
