#include "obfs/obfs.h"

#include <gtest/gtest.h>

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

// Freeing goes through release exactly once; the sanitizer build catches a second free or a leak.
TEST(ObfsFree, CallsReleaseWhenThereIsOne) {
    releases = 0;
    dk_obfs_free(plain_obfs(count_and_free));
    EXPECT_EQ(releases, 1);
}

TEST(ObfsFree, FreesPlainlyWithoutReleaseAndAcceptsNull) {
    dk_obfs_free(plain_obfs(nullptr));

    dk_obfs* http = dk_obfs_http_new();
    ASSERT_NE(http, nullptr);
    EXPECT_NE(http->encode, nullptr);
    EXPECT_NE(http->decode, nullptr);
    EXPECT_EQ(http->release, nullptr);
    dk_obfs_free(http);

    dk_obfs_free(nullptr);
}

}  // namespace
