// The toolkit's Result: defined on the platform floor, which returns it too.
#pragma once

#include "platform/result.hpp"
