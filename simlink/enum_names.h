// Names of an enum's values as a table beside the enum, and the one lookup
// that every such table is read with, so that no name is a switch of its own.
#pragma once

#include <cstddef>

namespace simlink {

template <class Value>
struct ValueName {
    Value value;
    const char* name;
};

// The name of `value` in `table`; `unnamed` when the table has none.
template <class Value, size_t N>
constexpr const char* NameIn(const ValueName<Value> (&table)[N], Value value, const char* unnamed = "?") noexcept {
    for (const ValueName<Value>& entry : table)
        if (entry.value == value) return entry.name;
    return unnamed;
}

}  // namespace simlink
