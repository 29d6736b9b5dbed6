// The doctor's report for scripts: one JSON object, one object in it per
// finding. Its fields are explained in docs/doctor.md; a change that a
// reader must know of raises kJsonSchema.
#pragma once

#include "findings.h"

#include <nlohmann/json.hpp>

namespace doctor {

inline constexpr int kJsonSchema = 1;

nlohmann::ordered_json ToJson(const Report& report);

}  // namespace doctor
