// Test-only: points one slot of this program's import table at a routine
// of the test's, so that every call the program's own code makes through it
// (the client linked in statically, the C++ runtime, the tests) reaches the
// replacement, while the system's DLLs keep calling the real routine.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstring>

namespace test_support::import_patch {

// Points the program's import slot of `name` at `replacement`; the routine
// that was there, or null when the program imports no such routine.
inline void* PatchImport(const char* name, void* replacement) {
    auto* base = reinterpret_cast<uint8_t*>(::GetModuleHandleW(nullptr));
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (imports.VirtualAddress == 0) return nullptr;
    for (auto* dll = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
         dll->Name != 0; ++dll) {
        if (dll->OriginalFirstThunk == 0) continue;  // no names to go by
        auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + dll->OriginalFirstThunk);
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + dll->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
            const auto* byName =
                reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<const char*>(byName->Name), name) != 0) continue;
            DWORD protection = 0;
            if (!::VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE,
                                  &protection))
                return nullptr;
            void* original = reinterpret_cast<void*>(slots->u1.Function);
            // One aligned pointer store: a thread calling meanwhile takes one or the other.
            reinterpret_cast<std::atomic<ULONG_PTR>*>(&slots->u1.Function)
                ->store(reinterpret_cast<ULONG_PTR>(replacement));
            ::VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, protection,
                             &protection);
            return original;
        }
    }
    return nullptr;
}

}  // namespace test_support::import_patch
