// PROXY protocol headers as a balancer (or anyone allowed to pretend to be one)
// sends them: dk_proxy_parse in each mode the listener runs, with what it returns
// checked against the bounds, against the same bytes cut short, and, for headers
// with addresses, written again by dk_proxy_write and read back. The same bytes as
// text go through the address-list reader.
#include <netinet/in.h>

#include <cstring>
#include <vector>

#include "fuzz_util.h"
#include "proxy/proxy_protocol.h"

namespace {

bool same_endpoint(const sockaddr_storage& a, const sockaddr_storage& b) {
    if (a.ss_family != b.ss_family) return false;
    if (a.ss_family == AF_INET) {
        const auto& x = reinterpret_cast<const sockaddr_in&>(a);
        const auto& y = reinterpret_cast<const sockaddr_in&>(b);
        return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
    }
    const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
    return x.sin6_port == y.sin6_port && std::memcmp(&x.sin6_addr, &y.sin6_addr, 16) == 0;
}

bool mapped(const sockaddr_storage& a) {
    return a.ss_family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr);
}

void check_mode(const uint8_t* data, size_t size, dk_proxy_version mode) {
    dk_proxy_header header{};
    const char* why = nullptr;
    const int rc = dk_proxy_parse(data, size, mode, &header, &why);
    if (rc == DK_PROXY_ERROR) {
        DK_FUZZ_CHECK(why != nullptr && why[0] != '\0');
        return;
    }
    if (rc == DK_PROXY_NEED_MORE) {
        // Waiting for more is bounded: past the limit the answer is final.
        DK_FUZZ_CHECK(size < DK_PROXY_HEADER_MAX);
        return;
    }
    const auto length = static_cast<size_t>(rc);
    DK_FUZZ_CHECK(length <= size && length <= DK_PROXY_HEADER_MAX);
    DK_FUZZ_CHECK(!(header.local && header.has_addresses));
    // The header alone reads the same; one byte short of it waits for more.
    dk_proxy_header again{};
    DK_FUZZ_CHECK(dk_proxy_parse(data, length, mode, &again, &why) == rc);
    DK_FUZZ_CHECK(again.local == header.local && again.has_addresses == header.has_addresses);
    DK_FUZZ_CHECK(dk_proxy_parse(data, length - 1, mode, &again, &why) == DK_PROXY_NEED_MORE);
    DK_FUZZ_CHECK(dk_proxy_parse(data, length / 2, mode, &again, &why) == DK_PROXY_NEED_MORE);
    if (!header.has_addresses) return;
    DK_FUZZ_CHECK(header.source.ss_family == header.destination.ss_family);
    for (dk_proxy_version version : {DK_PROXY_V1, DK_PROXY_V2}) {
        uint8_t out[DK_PROXY_WRITE_MAX];
        const size_t written = dk_proxy_write(version, reinterpret_cast<const sockaddr*>(&header.source),
                                              reinterpret_cast<const sockaddr*>(&header.destination), out);
        DK_FUZZ_CHECK(written > 0 && written <= DK_PROXY_WRITE_MAX);
        dk_proxy_header read{};
        DK_FUZZ_CHECK(dk_proxy_parse(out, written, version, &read, &why) == static_cast<int>(written));
        if (mapped(header.source) || mapped(header.destination)) continue;
        DK_FUZZ_CHECK(read.has_addresses);
        DK_FUZZ_CHECK(same_endpoint(read.source, header.source));
        DK_FUZZ_CHECK(same_endpoint(read.destination, header.destination));
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    dk_fuzz::quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Exactly the input's bytes, so that reading past them is caught.
    const std::vector<uint8_t> bytes(data, data + size);
    for (dk_proxy_version mode : {DK_PROXY_V1, DK_PROXY_V2, DK_PROXY_ANY}) check_mode(bytes.data(), size, mode);

    std::vector<char> text(data, data + size);
    text.push_back('\0');
    dk_proxy_network networks[4];
    const int count = dk_proxy_parse_networks(text.data(), networks, 4);
    DK_FUZZ_CHECK(count >= -1 && count <= 4 && count != 0);
    for (int i = 0; i < count; ++i) {
        DK_FUZZ_CHECK(networks[i].family == AF_INET || networks[i].family == AF_INET6);
        DK_FUZZ_CHECK(networks[i].prefix <= (networks[i].family == AF_INET ? 32 : 128));
    }
    if (count > 0 && size >= 16) {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        std::memcpy(&address.sin6_addr, data, 16);
        (void)dk_proxy_networks_contain(networks, static_cast<size_t>(count), reinterpret_cast<sockaddr*>(&address));
    }
    return 0;
}
