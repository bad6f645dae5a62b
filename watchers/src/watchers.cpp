#include "watchers/src/watchers.h"

// Back-end modules register their candidate rows below, in the fixed order.
