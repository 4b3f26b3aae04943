#pragma once
// The platform's records and their JSON forms (jsonb::decode / jsonb::encode).

#include "host/entity/any.h"
#include "host/entity/platform.h"
#include "host/entity/point.h"
#include "host/entity/tag.h"
#include "host/entity/timestamp.h"
#include "host/entity/warn.h"
