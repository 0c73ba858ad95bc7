// The proxy auto-config file the HTTP port serves at /proxy.pac: the rules a
// browser can apply itself, so that it goes direct where they say direct and to
// this proxy for everything else (where the rules are applied again, blocks
// included).
#pragma once
#include <string>

#include "client/rules.h"

// A PAC script whose FindProxyForURL answers "DIRECT" only where `rules` surely say
// direct, and `proxy` (such as "PROXY 127.0.0.1:8118") otherwise. Domain, keyword
// and port rules are checked as written; ip and lan rules only for hosts that are
// numeric addresses, so that the script never makes the browser look a name up
// (IPv6 prefixes are not expressed: an IPv6 literal that reaches one goes to the
// proxy). Null rules: everything to the proxy.
std::string dk_client_pac(const dk_rules* rules, const std::string& proxy);
