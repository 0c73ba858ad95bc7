#include "obfs/obfs.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>

namespace {

int releases = 0;

int no_transform(dk_obfs*, const uint8_t*, size_t, uint8_t**, size_t*) { return DK_OBFS_PASS; }

void count_and_free(dk_obfs* obfs) {
    ++releases;
    std::free(obfs);
}

dk_obfs* plain_obfs(dk_obfs_release_fn release) {
    auto* obfs = static_cast<dk_obfs*>(std::malloc(sizeof(dk_obfs)));
    obfs->encode = no_transform;
    obfs->decode = no_transform;
    obfs->release = release;
    return obfs;
}

// Bytes the allocator has handed out and not had back. In the sanitizer build the
// allocator is the sanitizer's, these figures do not move, and its leak check at
// exit does the same job.
size_t heap_in_use() { return mallinfo2().uordblks; }

// Freeing goes through release exactly once, and everything is given back.
TEST(ObfsFree, CallsReleaseWhenThereIsOne) {
    releases = 0;
    const size_t before = heap_in_use();
    dk_obfs_free(plain_obfs(count_and_free));
    EXPECT_EQ(releases, 1);
    EXPECT_EQ(heap_in_use(), before);
}

TEST(ObfsFree, FreesPlainlyWithoutReleaseAndAcceptsNull) {
    const size_t before = heap_in_use();
    releases = 0;
    dk_obfs_free(plain_obfs(nullptr));
    EXPECT_EQ(releases, 0);
    EXPECT_EQ(heap_in_use(), before) << "the plain record was not freed";

    dk_obfs* http = dk_obfs_http_new();
    ASSERT_NE(http, nullptr);
    EXPECT_NE(http->encode, nullptr);
    EXPECT_NE(http->decode, nullptr);
    EXPECT_EQ(http->release, nullptr);
    dk_obfs_free(http);
    EXPECT_EQ(heap_in_use(), before) << "the HTTP obfuscator was not freed whole";

    dk_obfs_free(nullptr);
    EXPECT_EQ(heap_in_use(), before);
}

}  // namespace
