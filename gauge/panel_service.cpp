// Calls into the panel system's operation table by byte offset. The offsets
// and argument lists are the panel system's; 224 is not one the module uses.
#include "panel_service.h"

#include "module_state.h"

#include <cstddef>
#include <cstring>

namespace {

using TreeOperation = uint64_t (*)(void* root, uint64_t a2, uint64_t a3, uint64_t a4);
using WideTreeOperation = uint64_t (*)(void* root, uint64_t argument);
using NarrowTreeOperation = uint64_t (*)(void* root, int32_t argument);
using RefreshOperation = void (*)(PanelVariable* variable);
using NameOperation = int32_t (*)(const char* name);
using ReadOperation = double (*)(int32_t id);
using WriteOperation = void (*)(int32_t id, double value);

// Byte offsets, not indexes: the slots hold 8-byte function pointers, so 176 is slot 22 counting
// from 0. A wrong offset still compiles and calls another operation through the wrong signature.
constexpr std::size_t kTreeRoutine1 = 176;
constexpr std::size_t kTreeRoutine2 = 184;
constexpr std::size_t kTreeRoutine3 = 192;
constexpr std::size_t kTreeRoutine4 = 200;
constexpr std::size_t kTreeRoutine5 = 208;
constexpr std::size_t kTreeRoutine6 = 216;
// Breaks the run of 8: continuing from 216 would give 224, so these offsets cannot be computed
// from the routine number.
constexpr std::size_t kTreeRoutine7 = 232;
constexpr std::size_t kRefreshVariable = 304;
constexpr std::size_t kAddNamedVariable = 392;
constexpr std::size_t kFindNamedVariable = 400;
constexpr std::size_t kReadNamedVariable = 408;
constexpr std::size_t kWriteNamedVariable = 424;

// The slot is read at each call, not cached: the panel system owns it. The
// copy out of the table does not assume the table is 8-byte aligned.
template <typename Operation>
Operation OperationAt(std::size_t offset) {
    // The byte pointer makes the offset below count in bytes. Nothing here tests for null, so no
    // wrapper may be called before the panel system has filled this slot.
    const auto* table = static_cast<const unsigned char*>(ImportTable.entries[0].table);
    Operation operation;
    // Copies the function pointer itself, 8 bytes, not the code it points to; Operation must match
    // the slot's real signature, which nothing checks.
    std::memcpy(&operation, table + offset, sizeof operation);
    return operation;
}

}  // namespace

uint64_t TreeRoutine1(void* root, uint64_t a2, uint64_t a3, uint64_t a4) {
    return OperationAt<TreeOperation>(kTreeRoutine1)(root, a2, a3, a4);
}

uint64_t TreeRoutine2(void* root, uint64_t argument) {
    return OperationAt<WideTreeOperation>(kTreeRoutine2)(root, argument);
}

uint64_t TreeRoutine3(void* root, uint64_t a2, uint64_t a3, uint64_t a4) {
    return OperationAt<TreeOperation>(kTreeRoutine3)(root, a2, a3, a4);
}

uint64_t TreeRoutine4(void* root, uint64_t a2, uint64_t a3, uint64_t a4) {
    return OperationAt<TreeOperation>(kTreeRoutine4)(root, a2, a3, a4);
}

// The argument stays a signed 32-bit value all the way, unlike the 64-bit one of TreeRoutine2.
uint64_t TreeRoutine5(void* root, int32_t argument) {
    return OperationAt<NarrowTreeOperation>(kTreeRoutine5)(root, argument);
}

uint64_t TreeRoutine6(void* root, uint64_t a2, uint64_t a3, uint64_t a4) {
    return OperationAt<TreeOperation>(kTreeRoutine6)(root, a2, a3, a4);
}

uint64_t TreeRoutine7(void* root, uint64_t a2, uint64_t a3, uint64_t a4) {
    return OperationAt<TreeOperation>(kTreeRoutine7)(root, a2, a3, a4);
}

// Also reached from the client's dispatch thread, through the charging step. The caller sets
// variable_id beforehand.
void RefreshVariable(PanelVariable* variable) {
    OperationAt<RefreshOperation>(kRefreshVariable)(variable);
}

// ModuleStart calls this only after FindNamedVariable has returned 0, and keeps the id for later
// reads.
int32_t AddNamedVariable(const char* name) {
    return OperationAt<NameOperation>(kAddNamedVariable)(name);
}

int32_t FindNamedVariable(const char* name) {
    return OperationAt<NameOperation>(kFindNamedVariable)(name);
}

double ReadNamedVariable(int32_t id) {
    return OperationAt<ReadOperation>(kReadNamedVariable)(id);
}

// Stores nothing in charger_variable or charger_state itself; the charging step tests
// charger_state, so a caller switching the charger must update that too.
void WriteNamedVariable(int32_t id, double value) {
    OperationAt<WriteOperation>(kWriteNamedVariable)(id, value);
}
