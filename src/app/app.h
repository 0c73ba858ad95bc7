// The program's entry point and its start-up helpers.
#pragma once
#include <cstdint>

// The whole start-up sequence; returns the process exit status.
int dk_app_main(int argc, char** argv);

// The soft open-file limit start-up aims for, given the hard limit.
uint64_t dk_fd_limit_target(uint64_t hard_limit);

// Writes the third-party licence texts to standard output.
void dk_print_licenses();
