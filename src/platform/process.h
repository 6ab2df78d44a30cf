// Runs a helper program (systemctl) without a shell.
#pragma once
#include <string>
#include <vector>

// Runs argv[0] (searched on PATH when it has no '/'), waits for it and
// returns its exit status, or -1 when it could not run. Standard output is
// collected into *out when given.
int run_program(const std::vector<std::string> &argv, std::string *out = nullptr);
