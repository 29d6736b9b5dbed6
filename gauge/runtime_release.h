// What the module gives back of its statically linked C++ runtime when it is
// unloaded. The runtime's own shut-down (static destructors and at-exit
// routines, run after DllMain) frees what it holds, except libstdc++'s
// emergency exception arena: 64 KiB + 64 × 144 bytes that its static
// initialisers take from the C runtime's heap, so that an exception can still
// be thrown when malloc fails, and that it keeps for the life of the process.
// A module unloaded with the arena in place leaves that block behind at every
// load.
#pragma once

// Frees the arena. Only at DLL_PROCESS_DETACH of a FreeLibrary: from then on
// nothing of the module may throw (libstdc++ 12 leaves the arena's free list
// pointing into the freed block, which a throw on a failed malloc would use).
// What runs after it is the runtime's shut-down, whose destructors do not
// throw. With another runtime there is nothing to give back.
void release_runtime_memory() noexcept;
