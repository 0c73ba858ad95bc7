// Bytes from malloc owned by a unique_ptr, freed on every path.
#pragma once
#include <cstdlib>
#include <memory>

struct dk_free_deleter {
    void operator()(void* bytes) const noexcept { std::free(bytes); }
};
template <class T>
using dk_malloc_ptr = std::unique_ptr<T, dk_free_deleter>;
