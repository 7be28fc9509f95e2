// clock.cpp - the monotonic clock (see clock.h).
#include "support/clock.h"

#include <time.h>

long long clock_ms() {
    timespec ts;
    // CLOCK_MONOTONIC cannot fail for a valid timespec on Linux.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
