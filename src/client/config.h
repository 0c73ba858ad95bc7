// drelk-client's settings: the INI section "[drelk-client]" and its key handler.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "config/config.h"

// One "forward = <listen host:port> <target host:port>" line.
struct dk_client_forward {
    std::string listen_host;
    uint16_t listen_port = 0;
    std::string target_host;
    uint16_t target_port = 0;
};

struct dk_client_config {
    std::string config_path = "drelk-client.conf";
    std::string server_host;  // a name or a numeric address
    uint16_t server_port = 0;
    std::string psk;
    dk_obfs_type obfs = DK_OBFS_TYPE_NONE;
    bool socks_enabled = true;  // "socks = off" turns the SOCKS5 listener off
    std::string socks_host = "127.0.0.1";
    uint16_t socks_port = 1080;  // 0: a port the system picks (logged)
    std::vector<dk_client_forward> forwards;
    // The HTTP proxy port ("http = host:port"): off unless configured.
    bool http_enabled = false;
    std::string http_host;
    uint16_t http_port = 0;  // 0: a port the system picks (logged)
    // Credentials the SOCKS5 (RFC 1929) and HTTP (Basic) listeners ask for; both of a
    // pair empty: none asked.
    std::string socks_user;
    std::string socks_pass;
    std::string http_user;
    std::string http_pass;
};

// Splits "host:port" at the last colon; "[v6]:port" loses its brackets. With
// allow_zero, port 0 is accepted (listen addresses). 0 on success, -1 when
// malformed (outputs untouched).
int dk_client_split_host_port(const char* value, bool allow_zero, std::string* host, uint16_t* port);

// The settings as a whole, after the file: an ERR line (tag "client_main") and
// false when a credential pair is incomplete.
bool dk_client_config_check(const dk_client_config& config);

// inih key handler; `user` is the dk_client_config to fill. Rejected values are
// logged (ERR, tag "client_main") and leave the previous value. Returns non-zero
// for an accepted line.
int dk_client_config_handler(void* user, const char* section, const char* name, const char* value);
