// The start-up texts with "%w" or "%v" in them, filled with an error's text (launch/format.h).
#pragma once

#include "launch/format.h"

namespace movra::startup {

using launch::Wrapf;

}  // namespace movra::startup
