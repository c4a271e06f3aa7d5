// The text and byte toolbox every layer uses, by family: include the family you need, or this
// header for all of them.
#pragma once

#include "errors/IdExceptionCore.h"
#include "protocols/IdAddressText.h"
#include "protocols/IdBytes.h"
#include "protocols/IdCharsets.h"
#include "protocols/IdNumbers.h"
#include "protocols/IdText.h"
#include "protocols/IdTextEncoding.h"
#include "protocols/IdTicks.h"

namespace quolen {

// Days since 30 December 1899, the fraction being the time of day; 0 means no date.
using TDateTime = double;

}  // namespace quolen
