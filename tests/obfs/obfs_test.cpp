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
// exit does the job instead.
long long heap_in_use() { return static_cast<long long>(mallinfo2().uordblks); }

// Creates and frees `rounds` obfuscators: a leak of even one record each time shows
// as rounds times its size, far above the allocator's own noise.
constexpr int kRounds = 10000;
template <class Make>
long long heap_growth(Make make) {
    const long long before = heap_in_use();
    for (int i = 0; i < kRounds; ++i) dk_obfs_free(make());
    return heap_in_use() - before;
}

// Freeing goes through release exactly once, and everything is given back.
TEST(ObfsFree, CallsReleaseWhenThereIsOne) {
    releases = 0;
    EXPECT_LT(heap_growth([] { return plain_obfs(count_and_free); }), kRounds * static_cast<long long>(sizeof(dk_obfs)));
    EXPECT_EQ(releases, kRounds);
}

TEST(ObfsFree, FreesPlainlyWithoutReleaseAndAcceptsNull) {
    releases = 0;
    EXPECT_LT(heap_growth([] { return plain_obfs(nullptr); }), kRounds * static_cast<long long>(sizeof(dk_obfs)))
        << "the plain record was not freed";
    EXPECT_EQ(releases, 0);

    dk_obfs* http = dk_obfs_http_new();
    ASSERT_NE(http, nullptr);
    EXPECT_NE(http->encode, nullptr);
    EXPECT_NE(http->decode, nullptr);
    EXPECT_EQ(http->release, nullptr);
    dk_obfs_free(http);
    EXPECT_LT(heap_growth(dk_obfs_http_new), kRounds * static_cast<long long>(sizeof(dk_obfs)))
        << "the HTTP obfuscator was not freed whole";

    dk_obfs_free(nullptr);
}

}  // namespace
