#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace hushnote {

struct ProgramResult {
    // The wait status's exit code; 128 + the signal number for a killed program.
    int exitCode = -1;
    std::string output;
};

// Runs `argv[0]` (searched in PATH) with the rest as arguments to its end, with standard
// input and standard error on /dev/null. Keeps at most `maxOutputBytes` of its standard
// output (the rest is read and dropped, so the program never blocks on a full pipe). nullopt
// when it cannot be started. Blocking.
std::optional<ProgramResult> runProgram(const std::vector<std::string>& argv, std::size_t maxOutputBytes = 4u << 20);

} // namespace hushnote
