// Sending keys made ahead on the thread pool: the bound, one salt per stream and
// never twice, a key that the peer's own derivation opens, stocks of several PSKs
// side by side, and a stock freed with a job still out.
#include "crypto/key_stock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <vector>

#include "crypto/stream_util.h"

namespace {

class KeyStock : public ::testing::Test {
protected:
    void SetUp() override {
        init_sodium();
        ASSERT_EQ(uv_loop_init(&loop_), 0);
    }
    void TearDown() override {
        for (dk_key_stock* stock : stocks_) dk_key_stock_free(stock);
        uv_run(&loop_, UV_RUN_DEFAULT);  // detached jobs come back and are freed
        EXPECT_EQ(uv_loop_close(&loop_), 0);
    }
    dk_key_stock* make(const char* psk, size_t capacity) {
        dk_key_stock* stock = dk_key_stock_new(&loop_, psk, capacity);
        EXPECT_NE(stock, nullptr);
        stocks_.push_back(stock);
        return stock;
    }
    // Runs the loop until no stock has a job out (bounded in turns and time).
    bool settle() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        auto filling = [&] {
            for (dk_key_stock* stock : stocks_)
                if (dk_key_stock_filling(stock)) return true;
            return false;
        };
        for (int i = 0; i < 100000 && filling() && std::chrono::steady_clock::now() < deadline; ++i) {
            uv_run(&loop_, UV_RUN_ONCE);
        }
        return !filling();
    }

    uv_loop_t loop_;
    std::vector<dk_key_stock*> stocks_;
};

// The first seal of a supplied stream: its wire begins with the salt, and a peer
// that derives the key from that salt itself opens it.
bytes first_seal_opens(dk_cipher_stream* sender, const char* peer_psk) {
    const bytes payload = pattern(100, 7, 3);
    const sealed_result sealed = seal_bytes(sender, payload);
    EXPECT_EQ(sealed.rc, DK_ENCRYPT_RESULT_OK);
    stream_ptr receiver = make_stream(peer_psk);
    const opened got = open_bytes(receiver.get(), sealed.wire);
    EXPECT_EQ(got.rc, DK_ENCRYPT_RESULT_OK);
    EXPECT_EQ(got.payload, payload);
    return bytes(sealed.wire.begin(), sealed.wire.begin() + DK_SALT_SIZE);
}

TEST_F(KeyStock, FillsToItsBoundAndNoFurther) {
    struct fill_case {
        const char* name;
        size_t capacity;
        size_t filled;
    };
    static constexpr fill_case kCases[] = {
        {"less than a batch", 3, 3},
        {"batches and a rest", 2 * DK_KEY_STOCK_BATCH + 1, 2 * DK_KEY_STOCK_BATCH + 1},
        {"beyond the maximum", DK_KEY_STOCK_MAX * 4, DK_KEY_STOCK_MAX},
        {"none", 0, 0},
    };
    for (const fill_case& c : kCases) {
        SCOPED_TRACE(c.name);
        dk_key_stock* stock = make("stock-psk", c.capacity);
        ASSERT_TRUE(settle());
        EXPECT_EQ(dk_key_stock_size(stock), c.filled);
        // Taking one refills exactly that one.
        stream_ptr s = make_stream("stock-psk");
        EXPECT_EQ(dk_key_stock_supply(stock, s.get()), c.filled > 0);
        ASSERT_TRUE(settle());
        EXPECT_EQ(dk_key_stock_size(stock), c.filled);
    }
}

// Three times the stock's worth of streams, taken faster than the refill comes
// back and with the refill in between: every one gets its own salt, none repeats,
// each seals without a derivation on the caller's thread, and the peer opens it.
TEST_F(KeyStock, EverySuppliedStreamHasItsOwnFreshSalt) {
    constexpr size_t kCapacity = 2 * DK_KEY_STOCK_BATCH;
    dk_key_stock* stock = make("stock-psk", kCapacity);
    std::set<bytes> salts;
    size_t supplied = 0;
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(settle());
        ASSERT_EQ(dk_key_stock_size(stock), kCapacity);
        std::vector<stream_ptr> streams;
        while (dk_key_stock_size(stock) > 0) {
            streams.push_back(make_stream("stock-psk"));
            ASSERT_TRUE(dk_key_stock_supply(stock, streams.back().get()));
            ++supplied;
            EXPECT_LE(dk_key_stock_size(stock), kCapacity);
        }
        // The stock is empty now: the next stream keys itself at its first seal.
        stream_ptr own = make_stream("stock-psk");
        EXPECT_FALSE(dk_key_stock_supply(stock, own.get()));
        ASSERT_TRUE(settle());
        const uint64_t before = dk_derive_key_count();
        for (const stream_ptr& s : streams) {
            EXPECT_TRUE(s->send_key_ready);
            const uint8_t* prepared = s->salt;
            const bytes salt = first_seal_opens(s.get(), "stock-psk");
            EXPECT_EQ(salt, bytes(prepared, prepared + DK_SALT_SIZE));
            EXPECT_TRUE(salts.insert(salt).second) << "a salt went out twice";
        }
        // Only the peers derived (one each); the supplied senders did not.
        EXPECT_EQ(dk_derive_key_count() - before, streams.size());
        EXPECT_TRUE(salts.insert(first_seal_opens(own.get(), "stock-psk")).second);
    }
    EXPECT_EQ(supplied, 3 * kCapacity);
}

// One stock per server: a stream gets keys only from the stock of its own PSK
// (another server's, or the same server's after its PSK changed, would make keys
// the server cannot open), and salts never repeat across stocks.
TEST_F(KeyStock, StocksOfSeveralPsksStayApart) {
    static const char* const kPsks[] = {"server-a-psk", "server-b-psk", "server-a-psk-new"};
    std::vector<dk_key_stock*> stocks;
    for (const char* psk : kPsks) stocks.push_back(make(psk, DK_KEY_STOCK_BATCH));
    ASSERT_TRUE(settle());
    std::set<bytes> salts;
    for (size_t i = 0; i < std::size(kPsks); ++i) {
        for (size_t j = 0; j < std::size(kPsks); ++j) {
            SCOPED_TRACE(std::string(kPsks[i]) + " stream, " + kPsks[j] + " stock");
            stream_ptr s = make_stream(kPsks[i]);
            const size_t size = dk_key_stock_size(stocks[j]);
            EXPECT_EQ(dk_key_stock_supply(stocks[j], s.get()), i == j);
            EXPECT_EQ(dk_key_stock_size(stocks[j]), i == j ? size - 1 : size);
            EXPECT_TRUE(salts.insert(first_seal_opens(s.get(), kPsks[i])).second);
        }
    }
}

// A stream that has sealed already keeps its key; the pair stays in the stock.
TEST_F(KeyStock, StreamThatSealedAlreadyIsNotSupplied) {
    dk_key_stock* stock = make("stock-psk", 2);
    ASSERT_TRUE(settle());
    stream_ptr s = make_stream("stock-psk");
    ASSERT_EQ(seal_bytes(s.get(), {'a'}).rc, DK_ENCRYPT_RESULT_OK);
    EXPECT_FALSE(dk_key_stock_supply(stock, s.get()));
    EXPECT_EQ(dk_key_stock_size(stock), 2u);
    EXPECT_EQ(dk_cipher_stream_prepare_send_key(s.get(), s->salt, s->key), -1);
}

// Freed while its first job is out: the job is cancelled or finishes on its own,
// and the loop closes without a handle or request left (TearDown checks).
TEST_F(KeyStock, FreedWithAJobOut) {
    for (int i = 0; i < 4; ++i) {
        dk_key_stock* stock = dk_key_stock_new(&loop_, "stock-psk", DK_KEY_STOCK_MAX);
        ASSERT_NE(stock, nullptr);
        EXPECT_TRUE(dk_key_stock_filling(stock));
        dk_key_stock_free(stock);
    }
}

}  // namespace
