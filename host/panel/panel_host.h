// The stand-in host's panel system: loads a gauge module, fills its import
// slot with a PanelService table, keeps named variables, reports panel
// variable 752 from the battery, and calls the module's start and stop
// routines, gauge routines, element callbacks and mouse handlers.
//
// The service operations are plain functions without a context argument, so
// the host that serves them is the one current PanelHost of the process: a
// PanelHost becomes current when constructed and stops being current when
// destroyed. Only one may exist at a time (a second one is not current and its
// Load fails). Operations called while no host is current do nothing and
// return 0.
//
// Threads: the named variables and the call log have locks of their own and
// may be used from any thread (the module refreshes variable 752 from its
// dispatch thread). Loading, unloading and the calls into the module belong to
// one thread, the host's; no lock is held while the module runs.
#pragma once

#include "battery.h"
#include "panel_call_log.h"
#include "win_handles.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace host {

// What one element callback gave when a gauge was updated.
struct ElementUpdate {
    const void* element = nullptr;
    int32_t kind = -1;
    bool called = false;  // false for elements without a callback
    double value = 0.0;   // the callback's result
    std::string text;     // text elements: what the callback wrote (up to the NUL)
    bool textTerminated = true;  // a NUL within the buffer's 7 bytes
    bool guardIntact = true;     // nothing written past the 7 bytes
};

// A point on a gauge, in the gauge's own pixels.
struct PanelPoint {
    int32_t x = 0;
    int32_t y = 0;
};

// One gauge after an update: its elements in drawing order (an element
// before its children).
struct GaugeUpdate {
    std::string name;
    const void* header = nullptr;
    std::vector<ElementUpdate> elements;
};

class PanelHost {
public:
    // The text buffer handed to text elements: exactly the 7 bytes the module
    // may use, then guard bytes that must stay as they are.
    static constexpr std::size_t kTextBufferSize = 7;
    static constexpr std::size_t kTextGuardSize = 25;
    static constexpr unsigned char kTextFill = 0xCC;
    static constexpr unsigned char kGuardFill = 0xA5;

    explicit PanelHost(Battery& battery) noexcept;
    ~PanelHost();
    PanelHost(const PanelHost&) = delete;
    PanelHost& operator=(const PanelHost&) = delete;

    // Loads the module, finds its two records and fills the import slot.
    // False with a message in *error when any of that fails.
    bool Load(const std::wstring& path, std::string* error);
    void Unload() noexcept;
    bool Loaded() const noexcept { return module_.valid(); }
    HMODULE Module() const noexcept { return module_.get(); }
    const void* Linkage() const noexcept { return linkage_; }
    void* ImportTable() const noexcept { return importTable_; }
    const void* ServiceTable() const noexcept { return service_.data(); }

    // The module's start and stop routines, through Linkage.
    void ModuleStart();
    void ModuleStop();

    // Gauges, through Linkage.gauges; null when none has that name.
    std::vector<std::string> GaugeNames() const;
    const void* Gauge(std::string_view name) const;
    static const void* Root(const void* gauge) noexcept;
    static std::vector<const void*> Children(const void* element);
    static std::vector<const void*> MouseAreas(const void* gauge);  // up to, not with, the end record
    // The gauge's element tree in drawing order, an element before its
    // children; at most kMostElements, so that a tree that loops ends.
    static constexpr std::size_t kMostElements = 256;
    static std::vector<const void*> Elements(const void* gauge);
    // The centre of the gauge's first active mouse area; empty without one.
    static std::optional<PanelPoint> ActiveAreaCentre(const void* gauge);
    static std::string GaugeName(const void* gauge);

    // Calls routine n (1 to 7) of a gauge header with the routine's own ABI:
    // routines 2 and 5 get only `a` (5 as int32); the others all four.
    uint64_t CallGaugeRoutine(const void* gauge, int n, uint64_t a, uint64_t b = 0, uint64_t c = 0,
                              uint64_t d = 0);
    // The results the host's tree routines give (index 0 for routine 1).
    void SetTreeRoutineResult(int n, uint64_t result) noexcept;

    // Calls an element's callback the way the panel system does: needle and
    // text elements first get source.value from their panel variable, text
    // elements the host's text buffer. Elements without a callback are
    // returned with called false.
    ElementUpdate CallElement(const void* element);
    // Every element callback of a gauge, an element before its children.
    GaugeUpdate UpdateGauge(std::string_view name);
    // The text buffer as the last text callback left it, guard bytes included.
    const unsigned char* TextBuffer() const noexcept { return textBuffer_.data(); }

    // A click at (x, y) on the gauge: the active area that holds the point
    // gets its handler called with the position and the flags (the area's
    // own event mask when flags is 0). Empty when no active area holds it.
    std::optional<int32_t> Click(std::string_view gauge, int32_t x, int32_t y, uint32_t flags = 0);

    // Named variables, as someone other than the module sees them: not logged.
    int32_t CreateNamedVariable(const std::string& name, double value);
    int32_t FindNamedVariable(const std::string& name) const;  // 0 when absent
    std::optional<double> NamedValue(int32_t id) const;
    bool SetNamedValue(int32_t id, double value);
    std::size_t NamedVariableCount() const;
    // Every named variable, by name and value, in the order they were made.
    std::vector<std::pair<std::string, double>> NamedVariables() const;

    // Panel variables as RefreshVariable reports them; unknown ids give 0.
    double PanelVariableValue(int32_t id) const noexcept;

    Battery& battery() noexcept { return battery_; }
    PanelCallLog& log() noexcept { return log_; }

    // The host the service operations serve.
    static PanelHost* Current() noexcept;

    // Used by the service operations.
    uint64_t TreeRoutineResult(int index) const noexcept;
    int32_t AddNamedVariableFromModule(const std::string& name);

private:
    Battery& battery_;
    PanelCallLog log_;

    struct ModuleTraits {
        using Type = HMODULE;
        static Type Invalid() noexcept { return nullptr; }
        static void Close(Type m) noexcept { ::FreeLibrary(m); }
    };
    simlink::UniqueResource<ModuleTraits> module_;
    const void* linkage_ = nullptr;
    void* importTable_ = nullptr;
    std::array<uintptr_t, 64> service_{};  // operation addresses; fixed after construction

    mutable simlink::CriticalSection variablesLock_;
    struct NamedVariable {
        std::string name;
        double value = 0.0;
    };
    std::map<int32_t, NamedVariable> variables_;  // guarded by variablesLock_
    int32_t nextId_ = 1;                          // guarded by variablesLock_

    std::array<std::atomic<uint64_t>, 7> treeResults_{};
    std::array<unsigned char, kTextBufferSize + kTextGuardSize> textBuffer_{};
};

}  // namespace host
