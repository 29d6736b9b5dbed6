// The panel system's service operations and its calls into a loaded module.
// Every operation records itself in the current host's call log; the ones the
// host does not serve record an Unexpected call with their slot's offset.
#include "panel_host.h"

#include "panel_layout.h"

#include <cmath>
#include <cstring>
#include <utility>

namespace host {

namespace L = layout;

namespace {

// Connects a loaded module and the host in both directions. Load writes the address of the host's
// operation table into the module's ImportTable, and the module then calls back through it. Those
// operations are plain functions with no host argument, so they reach their PanelHost through this
// one process-wide pointer, which the first host constructed claims and its destructor releases.
// In the other direction the host reads the module's gauge records by byte offset, refreshes their
// source values and calls their callbacks. Load must succeed before gauges can be found, and
// pointers into the records last only until Unload.
std::atomic<PanelHost*> currentHost{nullptr};

// The calling conventions of the module's routines.
using StartStopFn = void (*)();
using GaugeRoutineWideFn = uint64_t (*)(void*, uint64_t, uint64_t, uint64_t);
using GaugeRoutine2Fn = uint64_t (*)(uint64_t);
using GaugeRoutine5Fn = uint64_t (*)(int32_t);
using ElementCallbackFn = double (*)(void*);
using MouseHandlerFn = int32_t (*)(void*, uint32_t);

// Offsets are in bytes and slots are 8 bytes wide, so offset 24 lands in entry 3. The pointer is
// copied bytewise because the table holds integers.
template <typename Fn>
void StoreOperation(std::array<uintptr_t, 64>& table, std::size_t offset, Fn fn) {
    static_assert(sizeof(Fn) == sizeof(uintptr_t));
    std::memcpy(&table[offset / 8], &fn, sizeof fn);
}

// The host walks the module's records through const pointers; the only
// fields it writes are the ones the panel system owns (a source variable's
// value, a text element's buffer pointer), in the module's writable data.
void* Writable(const void* p) noexcept { return const_cast<void*>(p); }

// The index counts from 0 while the operation names count from 1: index 4 is logged as
// TreeRoutine5. This relies on the seven TreeRoutine enumerators staying consecutive and in order.
void RecordTree(int index, const void* root, std::array<uint64_t, 3> args, uint64_t result) {
    PanelHost* h = PanelHost::Current();
    if (!h) return;
    PanelCall call;
    call.op = static_cast<PanelOp>(static_cast<int>(PanelOp::TreeRoutine1) + index);
    call.offset = L::kTreeRoutineOffsets[index];
    call.address = root;
    call.args = args;
    call.result = result;
    h->log().Record(std::move(call));
}

// Serves the tree routines that take three further 64-bit arguments. The result is whatever
// SetTreeRoutineResult last stored for this index, and the same value is logged and returned.
template <int Index>
uint64_t ServeTreeRoutineWide(void* root, uint64_t a, uint64_t b, uint64_t c) {
    PanelHost* h = PanelHost::Current();
    uint64_t result = h ? h->TreeRoutineResult(Index) : 0;
    RecordTree(Index, root, {a, b, c}, result);
    return result;
}

// Has its own function because routine 2 takes a single further argument; the unused places in the
// log entry are zero.
uint64_t ServeTreeRoutine2(void* root, uint64_t a) {
    PanelHost* h = PanelHost::Current();
    uint64_t result = h ? h->TreeRoutineResult(1) : 0;
    RecordTree(1, root, {a, 0, 0}, result);
    return result;
}

uint64_t ServeTreeRoutine5(void* root, int32_t a) {
    PanelHost* h = PanelHost::Current();
    uint64_t result = h ? h->TreeRoutineResult(4) : 0;
    // Widening through int64_t keeps the sign: an argument of -1 is logged with all 64 bits set,
    // not as 4294967295.
    RecordTree(4, root, {static_cast<uint64_t>(static_cast<int64_t>(a)), 0, 0}, result);
    return result;
}

void ServeRefreshVariable(void* variable) {
    PanelHost* h = PanelHost::Current();
    // A null variable is ignored without a log entry, as there is no id to read from it.
    if (!h || !variable) return;
    int32_t id = L::ReadAt<int32_t>(variable, L::kVariableId);
    double value = h->PanelVariableValue(id);
    // The value goes straight into the module's own record, which is how the module receives it,
    // since the operation returns nothing.
    L::WriteAt<double>(variable, L::kVariableValue, value);
    PanelCall call;
    call.op = PanelOp::RefreshVariable;
    call.offset = L::kRefreshVariable;
    call.address = variable;
    call.id = id;
    call.value = value;
    h->log().Record(std::move(call));
}

// Adding and finding a named variable both take a name and give its id
// (0 for none); they differ only in what the host does with the name.
template <PanelOp Op, std::size_t Offset, auto Lookup>
int32_t ServeNamedVariableByName(const char* name) {
    // Lookup is the PanelHost member that does the work, fixed at compile time so that each
    // instantiation still has the plain signature a table slot needs. A null name is treated as an
    // empty one, and is still looked up and logged.
    PanelHost* h = PanelHost::Current();
    if (!h) return 0;
    std::string text = name ? name : "";
    int32_t id = (h->*Lookup)(text);
    PanelCall call;
    call.op = Op;
    call.offset = Offset;
    call.name = std::move(text);
    call.id = id;
    h->log().Record(std::move(call));
    return id;
}

// Reading and writing a named variable log the same fields.
void RecordNamedValue(PanelHost& h, PanelOp op, std::size_t offset, int32_t id, double value) {
    PanelCall call;
    call.op = op;
    call.offset = offset;
    call.id = id;
    call.value = value;
    h.log().Record(std::move(call));
}

double ServeReadNamedVariable(int32_t id) {
    PanelHost* h = PanelHost::Current();
    if (!h) return 0.0;
    // An unknown id reads as 0.0, and the log entry alone does not tell it from a variable that
    // holds zero.
    double value = h->NamedValue(id).value_or(0.0);
    RecordNamedValue(*h, PanelOp::ReadNamedVariable, L::kReadNamedVariable, id, value);
    return value;
}

void ServeWriteNamedVariable(int32_t id, double value) {
    PanelHost* h = PanelHost::Current();
    if (!h) return;
    h->SetNamedValue(id, value);  // an unknown id stores nothing; the log still shows the call
    RecordNamedValue(*h, PanelOp::WriteNamedVariable, L::kWriteNamedVariable, id, value);
}

// A slot the host does not serve. The caller's first three register
// arguments are recorded as integers, whatever they were meant to be.
template <std::size_t Slot>
uint64_t UnexpectedOperation(uint64_t a, uint64_t b, uint64_t c) {
    // The slot number is a template argument, so each slot has its own function and can report
    // where it was called: slot 5 logs offset 40. The module gets 0 back.
    PanelHost* h = PanelHost::Current();
    if (!h) return 0;
    PanelCall call;
    call.op = PanelOp::Unexpected;
    call.offset = Slot * 8;
    call.args = {a, b, c};
    h->log().Record(std::move(call));
    return 0;
}

// Expands to one StoreOperation for each slot number in the sequence, each with its own
// instantiation of UnexpectedOperation.
template <std::size_t... Slots>
void FillUnexpected(std::array<uintptr_t, 64>& table, std::index_sequence<Slots...>) {
    (StoreOperation(table, Slots * 8, &UnexpectedOperation<Slots>), ...);
}

// Copies at most limit bytes and stops early at a terminator. A result exactly limit long
// therefore means that no terminator was found within the limit, which CallElement relies on.
std::string TextAt(const void* p, std::size_t limit) {
    if (!p) return {};
    const char* s = static_cast<const char*>(p);
    std::size_t n = 0;
    while (n < limit && s[n] != '\0') ++n;
    return std::string(s, n);
}

}  // namespace

const char* PanelOpName(PanelOp op) noexcept {
    switch (op) {
    case PanelOp::TreeRoutine1: return "TreeRoutine1";
    case PanelOp::TreeRoutine2: return "TreeRoutine2";
    case PanelOp::TreeRoutine3: return "TreeRoutine3";
    case PanelOp::TreeRoutine4: return "TreeRoutine4";
    case PanelOp::TreeRoutine5: return "TreeRoutine5";
    case PanelOp::TreeRoutine6: return "TreeRoutine6";
    case PanelOp::TreeRoutine7: return "TreeRoutine7";
    case PanelOp::RefreshVariable: return "RefreshVariable";
    case PanelOp::AddNamedVariable: return "AddNamedVariable";
    case PanelOp::FindNamedVariable: return "FindNamedVariable";
    case PanelOp::ReadNamedVariable: return "ReadNamedVariable";
    case PanelOp::WriteNamedVariable: return "WriteNamedVariable";
    case PanelOp::Unexpected: return "Unexpected";
    }
    // Reached only by a value outside the enumeration, for instance one made by a cast.
    return "?";
}

PanelHost::PanelHost(Battery& battery) noexcept : battery_(battery) {
    static_assert(L::kServiceSlots == 64);
    // The whole table is filled first and the served slots are overwritten afterwards; in the
    // opposite order every served operation would be lost.
    FillUnexpected(service_, std::make_index_sequence<L::kServiceSlots>{});
    StoreOperation(service_, L::kTreeRoutineOffsets[0], &ServeTreeRoutineWide<0>);
    StoreOperation(service_, L::kTreeRoutineOffsets[1], &ServeTreeRoutine2);
    StoreOperation(service_, L::kTreeRoutineOffsets[2], &ServeTreeRoutineWide<2>);
    StoreOperation(service_, L::kTreeRoutineOffsets[3], &ServeTreeRoutineWide<3>);
    StoreOperation(service_, L::kTreeRoutineOffsets[4], &ServeTreeRoutine5);
    StoreOperation(service_, L::kTreeRoutineOffsets[5], &ServeTreeRoutineWide<5>);
    StoreOperation(service_, L::kTreeRoutineOffsets[6], &ServeTreeRoutineWide<6>);
    StoreOperation(service_, L::kRefreshVariable, &ServeRefreshVariable);
    StoreOperation(service_, L::kAddNamedVariable,
                   &ServeNamedVariableByName<PanelOp::AddNamedVariable, L::kAddNamedVariable,
                                             &PanelHost::AddNamedVariableFromModule>);
    StoreOperation(service_, L::kFindNamedVariable,
                   &ServeNamedVariableByName<PanelOp::FindNamedVariable, L::kFindNamedVariable,
                                             &PanelHost::FindNamedVariable>);
    StoreOperation(service_, L::kReadNamedVariable, &ServeReadNamedVariable);
    StoreOperation(service_, L::kWriteNamedVariable, &ServeWriteNamedVariable);
    for (auto& r : treeResults_) r.store(0);
    textBuffer_.fill(kGuardFill);
    // Only the first host becomes current. A later one leaves the pointer alone and is turned away
    // by Load. Publishing comes last, so the table is complete before other threads can find the
    // host.
    PanelHost* expected = nullptr;
    currentHost.compare_exchange_strong(expected, this);
}

PanelHost::~PanelHost() {
    // Unloading comes before the current pointer is cleared, so operations the module calls while
    // it is being released still find this host.
    Unload();
    // The exchange succeeds only if this host is the current one, so destroying a second host does
    // not disconnect the first.
    PanelHost* expected = this;
    currentHost.compare_exchange_strong(expected, nullptr);
}

PanelHost* PanelHost::Current() noexcept { return currentHost.load(std::memory_order_acquire); }

bool PanelHost::Load(const std::wstring& path, std::string* error) {
    // Every failure goes through here and unloads, so a false return leaves no module loaded. The
    // message is built before the call, which keeps the GetLastError value from being changed by
    // the unloading.
    auto fail = [&](std::string message) {
        if (error) *error = std::move(message);
        Unload();
        return false;
    };
    // The module's calls are answered by the current host, so a module loaded by another one would
    // have its calls recorded in the wrong place.
    if (Current() != this) return fail("another panel host is current in this process");
    if (Loaded()) return fail("a module is already loaded");
    module_.reset(::LoadLibraryW(path.c_str()));
    if (!module_) return fail("LoadLibrary failed with error " + std::to_string(::GetLastError()));
    FARPROC linkage = ::GetProcAddress(module_.get(), "Linkage");
    FARPROC imports = ::GetProcAddress(module_.get(), "ImportTable");
    if (!linkage) return fail("the module exports no Linkage");
    if (!imports) return fail("the module exports no ImportTable");
    // GetProcAddress returns a function pointer type, but both exports are used as data records,
    // so the address bits are copied into data pointers.
    std::memcpy(&linkage_, &linkage, sizeof linkage_);
    std::memcpy(&importTable_, &imports, sizeof importTable_);

    // The table runs until an entry with id 0; a sane one is short.
    bool filled = false;
    for (std::size_t i = 0; i < 16; ++i) {
        unsigned char* entry = static_cast<unsigned char*>(importTable_) + i * L::kImportEntrySize;
        int32_t id = L::ReadAt<int32_t>(entry, L::kImportTableId);
        if (id == 0) break;
        if (id == L::kPanelServiceTableId) {
            // The module keeps a pointer into this object's own array, so the host must stay alive
            // and at the same address while the module can call it. The scan goes on after a match
            // and fills any further entry with the same id.
            L::WriteAt<const void*>(entry, L::kImportTablePointer, service_.data());
            filled = true;
        }
    }
    if (!filled) return fail("the module's ImportTable has no panel service entry");
    return true;
}

// The record pointers lie inside the module and are cleared before it is released. The module's
// stop routine is not run here; that is ModuleStop's part, and it needs linkage_ still set.
void PanelHost::Unload() noexcept {
    linkage_ = nullptr;
    importTable_ = nullptr;
    module_.reset();
}

// Does nothing when no module is loaded or when the module leaves its start routine null.
void PanelHost::ModuleStart() {
    if (!linkage_) return;
    if (auto fn = L::ReadAt<StartStopFn>(linkage_, L::kLinkageStartRoutine)) fn();
}

void PanelHost::ModuleStop() {
    if (!linkage_) return;
    if (auto fn = L::ReadAt<StartStopFn>(linkage_, L::kLinkageStopRoutine)) fn();
}

// Reads at most 256 bytes of the name; a null gauge or a null name pointer gives an empty string.
std::string PanelHost::GaugeName(const void* gauge) {
    return gauge ? TextAt(L::PointerAt(gauge, L::kHeaderName), 256) : std::string();
}

std::vector<std::string> PanelHost::GaugeNames() const {
    std::vector<std::string> names;
    if (!linkage_) return names;
    for (std::size_t i = 0; i < L::kLinkageGaugeSlots; ++i) {
        const void* g = L::PointerAt(linkage_, L::kLinkageGauges + 8 * i);
        // The gauge list ends at its first null slot, so later slots are not looked at even if
        // they are filled.
        if (!g) break;
        names.push_back(GaugeName(g));
    }
    return names;
}

// Compares names exactly and returns the first match, so of two gauges with one name only the
// earlier can be reached this way.
const void* PanelHost::Gauge(std::string_view name) const {
    if (!linkage_) return nullptr;
    for (std::size_t i = 0; i < L::kLinkageGaugeSlots; ++i) {
        const void* g = L::PointerAt(linkage_, L::kLinkageGauges + 8 * i);
        if (!g) break;
        if (GaugeName(g) == name) return g;
    }
    return nullptr;
}

// The header points to a list of roots, not to an element, hence the two steps. Only the first
// root is used.
const void* PanelHost::Root(const void* gauge) noexcept {
    if (!gauge) return nullptr;
    const void* roots = L::PointerAt(gauge, L::kHeaderRoots);
    return roots ? L::PointerAt(roots, 0) : nullptr;
}

std::vector<const void*> PanelHost::Children(const void* element) {
    std::vector<const void*> out;
    const void* list = element ? L::PointerAt(element, L::kElementChildren) : nullptr;
    // A bound, so that a list that lost its terminator cannot run away.
    for (std::size_t i = 0; list && i < 64; ++i) {
        const void* child = L::PointerAt(list, 8 * i);
        if (!child) break;
        out.push_back(child);
    }
    return out;
}

// Unlike children, which are a list of pointers, mouse areas are records laid end to end, so the
// address advances by the record size. The list ends at a record of the end kind, or after 64.
std::vector<const void*> PanelHost::MouseAreas(const void* gauge) {
    std::vector<const void*> out;
    const void* first = gauge ? L::PointerAt(gauge, L::kHeaderMouseAreas) : nullptr;
    for (std::size_t i = 0; first && i < 64; ++i) {
        const void* area = static_cast<const unsigned char*>(first) + i * L::kMouseAreaSize;
        if (L::ReadAt<int32_t>(area, L::kAreaKind) == L::kAreaEnd) break;
        out.push_back(area);
    }
    return out;
}

std::vector<const void*> PanelHost::Elements(const void* gauge) {
    // Depth first, an element before its children: the drawing order.
    std::vector<const void*> out, pending;
    if (const void* root = Root(gauge)) pending.push_back(root);
    // The size limit also ends the walk if the elements form a cycle, since visited elements are
    // not remembered.
    while (!pending.empty() && out.size() < kMostElements) {
        const void* e = pending.back();
        pending.pop_back();
        out.push_back(e);
        std::vector<const void*> kids = Children(e);
        // Children are pushed in reverse because the last one pushed is taken first. For a root R
        // with children A and B, where A has child C, the result is R, A, C, B.
        for (auto it = kids.rbegin(); it != kids.rend(); ++it) pending.push_back(*it);
    }
    return out;
}

std::optional<PanelPoint> PanelHost::ActiveAreaCentre(const void* gauge) {
    for (const void* area : MouseAreas(gauge)) {
        if (L::ReadAt<int32_t>(area, L::kAreaKind) != L::kAreaActive) continue;
        const int32_t left = L::ReadAt<int32_t>(area, L::kAreaBox), top = L::ReadAt<int32_t>(area, L::kAreaBox + 4);
        const int32_t width = L::ReadAt<int32_t>(area, L::kAreaBox + 8);
        const int32_t height = L::ReadAt<int32_t>(area, L::kAreaBox + 12);
        // Halves round down: left 10 and width 5 give 12, which is inside the area's range of 10
        // to 14.
        return PanelPoint{left + width / 2, top + height / 2};
    }
    return std::nullopt;
}

// Routines are numbered from 1, so routine 3 is read 16 bytes past the first. The number also
// selects the signature: routine 2 gets only a, routine 5 gets a cut to 32 bits, and the rest get
// all four with a passed as a pointer. A null routine or a number outside 1 to 7 gives 0.
uint64_t PanelHost::CallGaugeRoutine(const void* gauge, int n, uint64_t a, uint64_t b, uint64_t c,
                                     uint64_t d) {
    if (!gauge || n < 1 || n > 7) return 0;
    std::size_t offset = L::kHeaderRoutines + 8 * static_cast<std::size_t>(n - 1);
    switch (n) {
    case 2: {
        auto fn = L::ReadAt<GaugeRoutine2Fn>(gauge, offset);
        return fn ? fn(a) : 0;
    }
    case 5: {
        auto fn = L::ReadAt<GaugeRoutine5Fn>(gauge, offset);
        return fn ? fn(static_cast<int32_t>(a)) : 0;
    }
    default: {
        auto fn = L::ReadAt<GaugeRoutineWideFn>(gauge, offset);
        void* first = nullptr;
        std::memcpy(&first, &a, sizeof first);
        return fn ? fn(first, b, c, d) : 0;
    }
    }
}

// Takes the routine's number from 1, while TreeRoutineResult takes an index from 0: setting
// routine 5 fills index 4, which ServeTreeRoutine5 reads. Numbers out of range are ignored.
void PanelHost::SetTreeRoutineResult(int n, uint64_t result) noexcept {
    if (n >= 1 && n <= 7) treeResults_[static_cast<std::size_t>(n - 1)].store(result);
}

uint64_t PanelHost::TreeRoutineResult(int index) const noexcept {
    return index >= 0 && index < 7 ? treeResults_[static_cast<std::size_t>(index)].load() : 0;
}

// Runs one element's callback the way the panel system would: refresh its source value, prepare
// the text buffer if it has one, call, then examine what was written. Elements of other kinds, or
// without a callback, come back with called not set here.
ElementUpdate PanelHost::CallElement(const void* element) {
    ElementUpdate u;
    u.element = element;
    if (!element) return u;
    u.kind = L::ReadAt<int32_t>(element, L::kElementKind);
    std::size_t callbackOffset = 0;
    switch (u.kind) {
    case L::kNeedle: callbackOffset = L::kNeedleCallback; break;
    case L::kText: callbackOffset = L::kTextCallback; break;
    case L::kImageSet: callbackOffset = L::kImageSetCallback; break;
    default: return u;
    }
    auto callback = L::ReadAt<ElementCallbackFn>(element, callbackOffset);
    if (!callback) return u;

    // The callback reads its source from the element's own record, so the value has to be stored
    // there before the call. Image sets get no such refresh.
    if (u.kind == L::kNeedle || u.kind == L::kText) {
        int32_t id = L::ReadAt<int32_t>(element, L::kElementSource + L::kVariableId);
        L::WriteAt<double>(Writable(element), L::kElementSource + L::kVariableValue,
                           PanelVariableValue(id));
    }
    if (u.kind == L::kText) {
        // The buffer is shared by all text elements, so it is refilled before each call; otherwise
        // text or guard damage from the previous element would be taken for this one's.
        std::memset(textBuffer_.data(), kTextFill, kTextBufferSize);
        std::memset(textBuffer_.data() + kTextBufferSize, kGuardFill, kTextGuardSize);
        L::WriteAt<void*>(Writable(element), L::kTextBuffer, textBuffer_.data());
    }

    u.value = callback(Writable(element));
    u.called = true;

    if (u.kind == L::kText) {
        u.text = TextAt(textBuffer_.data(), kTextBufferSize);
        // A text that fills all kTextBufferSize bytes had no terminator within them; one byte
        // shorter still counts as terminated.
        u.textTerminated = u.text.size() < kTextBufferSize;
        // Any changed byte after the text area means that the callback wrote past the size it was
        // given.
        for (std::size_t i = kTextBufferSize; i < textBuffer_.size(); ++i)
            if (textBuffer_[i] != kGuardFill) u.guardIntact = false;
    }
    return u;
}

GaugeUpdate PanelHost::UpdateGauge(std::string_view name) {
    GaugeUpdate g;
    g.name = std::string(name);
    g.header = Gauge(name);
    if (!g.header) return g;
    // The element list is collected before the first callback runs, so a callback that alters the
    // child lists does not affect this pass. An unknown gauge name returns earlier, with a null
    // header and no elements.
    for (const void* e : Elements(g.header)) g.elements.push_back(CallElement(e));
    return g;
}

// Gives the click to the first active area that contains the point and has a handler, and returns
// that handler's answer, even if it is 0. An empty optional means that no handler was called.
std::optional<int32_t> PanelHost::Click(std::string_view gauge, int32_t x, int32_t y, uint32_t flags) {
    const void* g = Gauge(gauge);
    for (const void* area : MouseAreas(g)) {
        if (L::ReadAt<int32_t>(area, L::kAreaKind) != L::kAreaActive) continue;
        int32_t left = L::ReadAt<int32_t>(area, L::kAreaBox);
        int32_t top = L::ReadAt<int32_t>(area, L::kAreaBox + 4);
        int32_t width = L::ReadAt<int32_t>(area, L::kAreaBox + 8);
        int32_t height = L::ReadAt<int32_t>(area, L::kAreaBox + 12);
        // Left and top edges belong to the area, right and bottom edges do not: left 10 and width
        // 5 accept x from 10 to 14.
        if (x < left || y < top || x >= left + width || y >= top + height) continue;
        auto handler = L::ReadAt<MouseHandlerFn>(area, L::kAreaTarget);
        if (!handler) continue;
        int32_t position[2] = {x, y};
        // Zero flags stand for the area's own event mask, so a caller need not know which events
        // the area listens to.
        uint32_t mask = flags ? flags : L::ReadAt<uint32_t>(area, L::kAreaEventMask);
        return handler(position, mask);
    }
    return std::nullopt;
}

// If the name already exists its id is returned and the given value is ignored; SetNamedValue is
// the way to change it. Search and insertion share one lock, so two threads cannot both create the
// name here.
int32_t PanelHost::CreateNamedVariable(const std::string& name, double value) {
    auto guard = variablesLock_.lock();
    for (const auto& [id, v] : variables_)
        if (v.name == name) return id;
    int32_t id = nextId_++;
    variables_[id] = NamedVariable{name, value};
    return id;
}

int32_t PanelHost::AddNamedVariableFromModule(const std::string& name) {
    // A second Add of one name hands out a second variable: the host does not
    // hide a module's mistake of adding what it should have found.
    auto guard = variablesLock_.lock();
    int32_t id = nextId_++;
    variables_[id] = NamedVariable{name, 0.0};
    return id;
}

int32_t PanelHost::FindNamedVariable(const std::string& name) const {
    auto guard = variablesLock_.lock();
    for (const auto& [id, v] : variables_)
        if (v.name == name) return id;
    // Zero means not found, so nextId_ must not hand out 0 as a real id.
    return 0;
}

// Keeps an unknown id apart from a stored zero; ServeReadNamedVariable then merges the two for the
// module.
std::optional<double> PanelHost::NamedValue(int32_t id) const {
    auto guard = variablesLock_.lock();
    auto it = variables_.find(id);
    if (it == variables_.end()) return std::nullopt;
    return it->second.value;
}

// Changes only variables that exist; an unknown id returns false and creates nothing.
bool PanelHost::SetNamedValue(int32_t id, double value) {
    auto guard = variablesLock_.lock();
    auto it = variables_.find(id);
    if (it == variables_.end()) return false;
    it->second.value = value;
    return true;
}

std::size_t PanelHost::NamedVariableCount() const {
    auto guard = variablesLock_.lock();
    return variables_.size();
}

std::vector<std::pair<std::string, double>> PanelHost::NamedVariables() const {
    auto guard = variablesLock_.lock();
    std::vector<std::pair<std::string, double>> all;
    for (const auto& [id, v] : variables_) all.emplace_back(v.name, v.value);
    return all;
}

// Battery voltage is the one panel variable with a source here; any other id reads as 0.0. Both
// RefreshVariable and the refresh in CallElement take their values from this method.
double PanelHost::PanelVariableValue(int32_t id) const noexcept {
    return id == L::kBatteryVoltageVariable ? battery_.Voltage() : 0.0;
}

}  // namespace host
