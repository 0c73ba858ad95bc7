// Captures what a piece of code writes to a standard stream.
#pragma once
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

// Runs `fn` with descriptor `fd` (1 or 2) redirected to a temporary file and
// returns what was written there.
template <class Fn>
std::string dk_capture_fd(int fd, Fn fn) {
    std::fflush(stdout);
    std::fflush(stderr);
    char path[] = "/tmp/dk_capture_XXXXXX";
    const int file = mkstemp(path);
    if (file < 0) std::abort();
    unlink(path);
    const int saved = dup(fd);
    dup2(file, fd);
    fn();
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(saved, fd);
    close(saved);
    std::string out;
    lseek(file, 0, SEEK_SET);
    char chunk[4096];
    ssize_t n;
    while ((n = read(file, chunk, sizeof chunk)) > 0) out.append(chunk, static_cast<size_t>(n));
    close(file);
    return out;
}
