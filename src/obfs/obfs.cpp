#include "obfs/obfs.h"

#include <cstdlib>

void dk_obfs_free(dk_obfs* obfs) {
    if (obfs == nullptr) return;
    if (obfs->release != nullptr) {
        obfs->release(obfs);
        return;
    }
    std::free(obfs);
}
