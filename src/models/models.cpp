/*
 * Decodes configuration text into a Config, field by field as the jsonFields records lay down.
 */
#include "models/models.h"

namespace models {

common::Status Parse(std::string_view text, Config& out) { return jsonb::decode(text, out); }

}  // namespace models
