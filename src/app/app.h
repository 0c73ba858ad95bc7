// The program's entry point and its start-up helpers.
#pragma once
#include <cstdint>

// The whole start-up sequence; returns the process exit status.
int dk_app_main(int argc, char** argv);

// The soft open-file limit start-up aims for, given the hard limit.
uint64_t dk_fd_limit_target(uint64_t hard_limit);
// Raises the soft open-file limit to that target, logging each step under `tag`
// (every tunnel and connection costs descriptors). A failure is logged and start-up
// goes on with what it has.
void dk_raise_fd_limit(const char* tag);

// Writes the third-party licence texts to standard output.
void dk_print_licenses();
