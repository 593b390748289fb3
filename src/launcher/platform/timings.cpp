#include "platform/timings.h"

// Constant-initialised before any code runs; read by every thread.
launcher_timings timings = product_timings;
