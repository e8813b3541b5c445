#pragma once

#include <chrono>
#include <cstdio>
#include <string>

namespace auralis {

// The engine's stage timings are steady-clock durations in seconds.
using SteadyClock = std::chrono::steady_clock;

inline double secondsSince(SteadyClock::time_point start)
{
    return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

// "%.2f", the form of the engine's second counts in its log lines.
inline std::string twoDecimals(double value)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.2f", value);
    return buffer;
}

} // namespace auralis
