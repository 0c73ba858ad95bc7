// The key trial's CPU per new tunnel with 1, 8 and 64 users: the address table hit
// (one derivation), missed (the key tried last), and a garbage connection before
// and after its address is limited. Calls the server's own trial (dk_users_choose).
// Then what one relay read costs in the user's shared counts (dk_users_take), from one
// thread and from two at once on one user, as two workers' tunnels of a user do:
// without a rate (counters only) and with one (the shared bucket's lock too).
//
//   users_bench [ROUNDS]
#include <arpa/inet.h>
#include <sodium.h>
#include <uv.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "crypto/crypto.h"
#include "tunnel/tunnel.h"
#include "users/users_internal.h"

namespace {

std::vector<uint8_t> opening(const std::string& psk) {
    dk_cipher_stream* stream = dk_cipher_stream_new(psk.c_str());
    uint8_t* out = nullptr;
    size_t length = 0;
    const uint8_t hello[] = {1};
    dk_cipher_stream_seal(stream, hello, sizeof hello, &out, &length);
    std::vector<uint8_t> bytes(out, out + DK_SALT_SIZE + DK_SEALED_HEADER_SIZE);
    std::free(out);
    dk_cipher_stream_free(stream);
    return bytes;
}

sockaddr_in peer(uint32_t n) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(0x0a000000u + n);
    return address;
}

// Microseconds per call of dk_users_choose over `rounds` calls from addresses
// `address(i)`, with `psk`'s opening.
template <class Address>
double time_trial(int rounds, const std::string& psk, Address address, uint64_t now) {
    const std::vector<uint8_t> bytes = opening(psk);
    uint8_t key[DK_KEY_SIZE];
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) {
        const sockaddr_in from = address(i);
        dk_users_choose(reinterpret_cast<const sockaddr*>(&from), now, bytes.data(), bytes.data() + DK_SALT_SIZE, key);
    }
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / rounds;
}

// Nanoseconds per dk_users_take call of each of `threads` threads taking at once
// (started together) for tunnels of `user`.
double time_take(dk_user* user, int threads, int calls) {
    std::atomic<int> waiting{threads};
    std::vector<double> ns(threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            // A tunnel of its own loop, as a worker's is (the bucket reads that loop's clock).
            uv_loop_t loop;
            uv_loop_init(&loop);
            uv_tcp_t incoming;
            uv_tcp_init(&loop, &incoming);
            dk_server_tunnel tunnel{};
            tunnel.incoming = &incoming;
            tunnel.key_user = user;
            waiting.fetch_sub(1);
            while (waiting.load() > 0) {
            }
            const auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < calls; ++i) (void)dk_users_take(&tunnel, DK_USER_DOWN, 16384);
            ns[t] = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / calls;
            tunnel.key_user = nullptr;
            uv_close(reinterpret_cast<uv_handle_t*>(&incoming), nullptr);
            uv_run(&loop, UV_RUN_DEFAULT);
            uv_loop_close(&loop);
        });
    }
    for (auto& thread : pool) thread.join();
    double sum = 0;
    for (double each : ns) sum += each;
    return sum / threads;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;
    if (sodium_init() < 0) return 1;
    uv_loop_t loop;
    uv_loop_init(&loop);
    std::printf("%-6s %14s %14s %16s %16s\n", "users", "hit us/tunnel", "miss us/tunnel", "garbage us/conn",
                "limited us/conn");
    for (int users : {1, 8, 64}) {
        dk_user_list list;
        for (int i = 0; i < users; ++i) {
            dk_user_settings user;
            user.name = std::to_string(i);
            user.name.insert(0, 1, 'u');
            user.psk = "bench-key-";
            user.psk += std::to_string(i);
            list.users.push_back(user);
        }
        dk_users_start(&loop, list, "", "");
        const std::string last = list.users.back().psk;
        uint64_t now = 1000;
        // Hit: one address, its last key remembered.
        const double hit = time_trial(rounds, last, [](int) { return peer(1); }, now);
        // Miss: a new address each time, the key tried last.
        const double miss = time_trial(rounds, last, [](int i) { return peer(1000 + static_cast<uint32_t>(i)); }, now);
        // Garbage from fresh addresses: every key tried.
        const double garbage =
            time_trial(rounds, "garbage", [](int i) { return peer(500000 + static_cast<uint32_t>(i)); }, now);
        // Garbage from one address once limited: one key at most.
        const double limited = time_trial(rounds, "garbage", [](int) { return peer(2); }, now);
        std::printf("%-6d %14.1f %14.1f %16.1f %16.1f\n", users, hit, miss, garbage, limited);
        dk_users_stop();
        uv_run(&loop, UV_RUN_DEFAULT);
    }

    dk_user_list list;
    list.users.push_back({.name = "free", .psk = "bench-free"});
    list.users.push_back({.name = "rated", .psk = "bench-rated", .rate_bps = 100000000000ull});
    dk_users_start(&loop, list, "", "");
    constexpr int kCalls = 2000000;
    std::printf("\n%-28s %12s %12s\n", "dk_users_take, ns per read", "1 thread", "2 threads");
    for (const char* name : {"free", "rated"}) {
        dk_user* user = dk_users_find(name);
        const double one = time_take(user, 1, kCalls);
        const double two = time_take(user, 2, kCalls);
        std::printf("%-28s %12.1f %12.1f\n", name[0] == 'f' ? "no rate (counters)" : "rate (counters + bucket)", one,
                    two);
    }
    dk_users_stop();
    uv_run(&loop, UV_RUN_DEFAULT);
    uv_loop_close(&loop);
    return 0;
}
