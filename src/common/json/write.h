#pragma once
// JSON writing in the platform's standard encoding: object members of records
// in declaration order, dictionary keys sorted by bytes, no white space,
// "<", ">" and "&" inside strings as \u003c \u003e \u0026, and numbers in the
// shortest form that reads back to the same value (1e+21, 1e-7, 0.1).
//
// This file writes free-form values (nlohmann::json, the dynamic values of
// the host framework); records are written through json/bind.h, strings and
// numbers through json/forms.h, all by the same rules.

#include <string>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/json/forms.h"

namespace jsonw {

// Appends `v`. Numbers that JSON cannot carry (NaN, infinities) fail with the
// text "json: unsupported value: NaN" (or +Inf, -Inf); `out` may then hold a
// partly written value.
common::Status append(std::string& out, const nlohmann::json& v);
common::Status append(std::string& out, const nlohmann::ordered_json& v);

common::Result<std::string> encode(const nlohmann::json& v);
common::Result<std::string> encode(const nlohmann::ordered_json& v);

}  // namespace jsonw
