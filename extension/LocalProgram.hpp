#pragma once
// Running other programs from the CLI (xdg-open, update-ca-certificates, the clients `verdaquin
// doctor` tries): find them on PATH, run them with or without their output, with extra
// environment variables, and a time limit. Blocking; any thread.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "VerdaquinCore/Support/SystemProgram.hpp"

namespace verdaquin {

/// The program's path when `name` is found on PATH (or is a path to an executable file).
std::optional<std::string> programOnPath(const std::string& name);

struct ProgramResult {
    /// The exit code; -1 when it could not start, was killed, or ran out of time.
    int exitCode = -1;
    /// Standard output and standard error together.
    std::string output;
};

/// Runs `argv` with standard input from /dev/null, the environment plus `environment` (each
/// replacing a variable of the same name), for at most `timeout` (then it and every process it
/// started in its group are killed).
ProgramResult runProgram(const std::vector<std::string>& argv,
                         const std::vector<std::pair<std::string, std::string>>& environment = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(30));

/// runProgram with the output dropped; the exit code.
int runQuietly(const std::vector<std::string>& argv);

} // namespace verdaquin
