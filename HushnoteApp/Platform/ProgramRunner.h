#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace hushnote {

struct ProgramResult {
    // The wait status's exit code; 128 + the signal number for a killed program.
    int exitCode = -1;
    std::string output;
    // The deadline passed first: the program (and its process group) was killed.
    bool timedOut = false;
};

// Runs `argv[0]` (searched in PATH) with the rest as arguments to its end, with standard
// input and standard error on /dev/null, in a process group of its own. Keeps at most
// `maxOutputBytes` of its standard output (the rest is read and dropped, so the program never
// blocks on a full pipe). With a `deadline`, a program still running then is killed with its
// group and the result says timedOut. nullopt when it cannot be started. Blocking.
std::optional<ProgramResult> runProgram(const std::vector<std::string>& argv, std::size_t maxOutputBytes = 4u << 20,
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

} // namespace hushnote
