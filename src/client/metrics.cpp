/*
 * Renders drelk-client's metrics page by appending to one string: gauges per configured server
 * from each server's status, then the process-wide counters in g_client_metrics, then the
 * process's own samples. per_server writes a family header once and then one labelled sample per
 * server, and the name tables turn counter array indices into label values. Nothing is kept
 * between calls, so each page shows the state at the moment it is written.
 */
#include "client/metrics.h"

#include "client/client.h"
#include "client/servers.h"
#include "metrics/metrics.h"

namespace {

// Label values by index: the position of each name is the index of the counter array slot it
// labels.
constexpr const char* kPortNames[DK_CLIENT_PORT_KINDS] = {"socks", "http", "forward", "udp"};
constexpr const char* kResultNames[DK_CLIENT_RESULTS] = {"ok", "failed", "retried", "blocked"};
constexpr const char* kDirectionNames[DK_METRICS_DIRECTIONS] = {"up", "down"};

// The server's name goes through dk_metrics_label_escape before it is quoted into the label.
std::string server_label(dk_client_server* server) {
    return "server=\"" + dk_metrics_label_escape(dk_client_server_name(server)) + "\"";
}

// One family with a sample per server; `value` says whether the server has one.
template <class Value>
void per_server(std::string& out, dk_client_servers* servers, const char* name, const char* type, const char* help,
                Value value) {
    dk_metrics_family(out, name, type, help);
    for (size_t i = 0; i < dk_client_servers_count(servers); ++i) {
        dk_client_server* server = dk_client_servers_at(servers, i);
        double sample = 0;
        // A false from `value` leaves the server out of this family rather than reporting a 0 that
        // would read as a measurement.
        if (value(dk_client_server_status_of(server), &sample))
            dk_metrics_sample(out, name, server_label(server), sample);
    }
}

}  // namespace

void dk_client_write_metrics(void* arg, std::string& out) {
    auto* client = static_cast<dk_client*>(arg);
    dk_client_servers* servers = client->servers;
    per_server(out, servers, "drelk_client_server_up", "gauge", "Whether the server answered its latest check.",
               [](const dk_client_server_status& s, double* v) {
                   *v = s.up ? 1 : 0;
                   // An unchecked server has no sample here, not a 0 that would mean down.
                   return s.checked;
               });
    per_server(out, servers, "drelk_client_server_rtt_seconds", "gauge",
               "Median round trip of the server's answered checks, as the choice of server uses it.",
               [](const dk_client_server_status& s, double* v) {
                   *v = s.median_ms / 1000.0;
                   // Milliseconds become seconds, e.g. a 250 ms median gives 0.25; a server
                   // without an answered check is left out.
                   return s.answered;
               });
    per_server(out, servers, "drelk_client_server_failure_ratio", "gauge",
               "Share of the server's recent checks that failed.", [](const dk_client_server_status& s, double* v) {
                   *v = s.failure_ratio;
                   return s.checked;
               });
    per_server(out, servers, "drelk_client_server_chosen", "gauge", "Whether the server carries new requests.",
               [](const dk_client_server_status& s, double* v) {
                   *v = s.chosen ? 1 : 0;
                   // Every server gets a chosen sample, 1 or 0.
                   return true;
               });
    per_server(out, servers, "drelk_client_pool_idle_tunnels", "gauge", "Idle tunnels kept for the next requests.",
               [](const dk_client_server_status& s, double* v) {
                   *v = static_cast<double>(s.idle_tunnels);
                   return true;
               });

    const dk_client_metrics& m = g_client_metrics;
    dk_metrics_family(out, "drelk_client_switches_total", "counter", "Times the chosen server changed.");
    dk_metrics_sample(out, "drelk_client_switches_total", {}, m.switches);
    dk_metrics_family(out, "drelk_client_requests_total", "counter", "Finished requests by port and result.");
    // Every port and result pair gets a sample, zero counts included, so each series is present
    // from the first scrape.
    for (int p = 0; p < DK_CLIENT_PORT_KINDS; ++p) {
        for (int r = 0; r < DK_CLIENT_RESULTS; ++r) {
            dk_metrics_sample(out, "drelk_client_requests_total",
                              std::string("port=\"") + kPortNames[p] + "\",result=\"" + kResultNames[r] + "\"",
                              m.requests[p][r]);
        }
    }
    dk_metrics_family(out, "drelk_client_retries_total", "counter",
                      "Requests sent again on a fresh tunnel after theirs failed.");
    dk_metrics_sample(out, "drelk_client_retries_total", {}, m.retries);
    dk_metrics_family(out, "drelk_client_bytes_total", "counter",
                      "Bytes relayed; up is local side to server, down is server to local side.");
    for (int d = 0; d < DK_METRICS_DIRECTIONS; ++d) {
        dk_metrics_sample(out, "drelk_client_bytes_total", std::string("direction=\"") + kDirectionNames[d] + "\"",
                          m.bytes[d]);
    }
    // The process's own samples end the page.
    dk_metrics_write_process(out);
}
