// A real browser through drelk-client and drelk-server: headless Chromium loads a
// page with a stylesheet, a script and three images from a loopback origin, once
// through the SOCKS5 port and once through the HTTP proxy port, and prints the DOM
// after the script ran. The origin is known by a name only the server's name
// server answers, and the browser's own resolver answers nothing, so the page
// loads through the tunnel or not at all. Skipped when no headless browser runs here.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "client_process.h"
#include "support/dns_server.h"
#include "support/server_process.h"

namespace dk_test {
namespace {

constexpr const char* kOriginName = "origin.drelk.test";
constexpr int kBrowserTimeoutMs = 60000;

// Serves a directory over HTTP/1.1 with keep-alive on 127.0.0.1 and prints one
// line per request, so the test can count what the browser asked for.
constexpr const char* kOriginScript = R"(
import functools, http.server, sys, threading
lock = threading.Lock()
class Handler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, format, *args):
        pass
    def log_request(self, code="-", size="-"):
        with lock:  # one whole line per request, whichever threads answer at once
            print("request %s %s host=%s" % (self.command, self.path, self.headers.get("Host")), flush=True)
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Handler, directory=sys.argv[1]))
print("origin port %d" % server.server_address[1], flush=True)
server.serve_forever()
)";

constexpr const char* kIndexHtml = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>drelk</title>
<link rel="stylesheet" href="/style.css">
<script src="/app.js"></script>
</head><body>
<div id="box"></div>
<img src="/a.bmp"><img src="/b.bmp"><img src="/c.bmp">
</body></html>
)";

constexpr const char* kStyleCss = "#box { width: 123px; height: 2px; }\n";

// Runs once everything has loaded; writes what it saw into the page.
constexpr const char* kAppJs = R"(window.addEventListener("load", function () {
  var parts = ["script ran"];
  document.querySelectorAll("img").forEach(function (img) {
    parts.push(img.getAttribute("src") + "=" + img.naturalWidth + "x" + img.naturalHeight);
  });
  parts.push("box=" + getComputedStyle(document.getElementById("box")).width);
  var out = document.createElement("p");
  out.id = "result";
  out.textContent = parts.join(" ");
  document.body.appendChild(out);
});
)";

struct Image {
    const char* name;
    uint32_t width;
    uint32_t height;
};
// The largest is some 180 KB, so a response spans many relayed chunks.
constexpr Image kImages[] = {{"a.bmp", 5, 3}, {"b.bmp", 64, 48}, {"c.bmp", 300, 200}};

void put_le(std::string& out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// An uncompressed 24-bit BMP of the given size with a colour gradient.
std::string bmp(uint32_t width, uint32_t height) {
    const uint32_t row = (3 * width + 3) & ~3u;
    const uint32_t pixels = row * height;
    std::string out = "BM";
    put_le(out, 54 + pixels, 4);
    put_le(out, 0, 4);
    put_le(out, 54, 4);
    put_le(out, 40, 4);  // BITMAPINFOHEADER
    put_le(out, width, 4);
    put_le(out, height, 4);
    put_le(out, 1, 2);   // planes
    put_le(out, 24, 2);  // bits per pixel
    put_le(out, 0, 4);   // no compression
    put_le(out, pixels, 4);
    put_le(out, 2835, 4);
    put_le(out, 2835, 4);
    put_le(out, 0, 4);
    put_le(out, 0, 4);
    for (uint32_t y = 0; y < height; ++y) {
        std::string line(row, '\0');
        for (uint32_t x = 0; x < width; ++x) {
            line[3 * x] = static_cast<char>(x * 255 / width);
            line[3 * x + 1] = static_cast<char>(y * 255 / height);
            line[3 * x + 2] = static_cast<char>(0x80);
        }
        out += line;
    }
    return out;
}

std::string temp_dir(const char* prefix) {
    std::string templ = std::string("/tmp/") + prefix + "_XXXXXX";
    const char* dir = mkdtemp(templ.data());
    return dir != nullptr ? dir : "";
}

void write_text(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The headless browser on this machine: Debian's headless shell, or full Chromium
// in headless mode; "" when neither is installed.
std::string browser_binary() {
    for (const char* path : {"/usr/bin/chromium-headless-shell", "/usr/bin/chromium"}) {
        if (access(path, X_OK) == 0) return path;
    }
    return "";
}

// Flags for a run that touches nothing but what the test gives it: a throwaway
// profile, no first-run, update, sync or reporting traffic, and a resolver that
// answers no name (the proxy address is a literal, page names go to the proxy).
// --no-sandbox: the sandbox cannot start as root or in most containers, and the
// page is the test's own.
std::vector<std::string> browser_args(const std::string& profile_dir) {
    return {"--headless",
            "--no-sandbox",
            "--disable-gpu",
            "--user-data-dir=" + profile_dir,
            "--no-first-run",
            "--no-default-browser-check",
            "--disable-background-networking",
            "--disable-component-update",
            "--disable-default-apps",
            "--disable-extensions",
            "--disable-sync",
            "--disable-breakpad",
            "--disable-domain-reliability",
            "--no-pings",
            "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1"};
}

struct BrowserCase {
    const char* name;
    bool http_port;  // through the HTTP proxy port instead of SOCKS5
};

void PrintTo(const BrowserCase& c, std::ostream* out) { *out << c.name; }

class BrowserTest : public ::testing::TestWithParam<BrowserCase> {
protected:
    void SetUp() override {
        browser_ = browser_binary();
        if (browser_.empty()) GTEST_SKIP() << "no headless browser (chromium-headless-shell) is installed";
        profile_dir_ = temp_dir("dk_browser_profile");
        site_dir_ = temp_dir("dk_browser_site");
        ASSERT_FALSE(profile_dir_.empty());
        ASSERT_FALSE(site_dir_.empty());

        // Whether the browser runs here at all, without any network.
        std::vector<std::string> args = browser_args(profile_dir_);
        args.insert(args.end(), {"--dump-dom", "data:text/html,<p>browser-ok</p>"});
        const ProgramResult probe = run_program(browser_, args, kBrowserTimeoutMs);
        if (probe.out.find("browser-ok") == std::string::npos) {
            GTEST_SKIP() << browser_ << " cannot run on this machine (exit " << probe.status
                         << "): " << probe.err.substr(probe.err.size() > 2000 ? probe.err.size() - 2000 : 0);
        }

        write_text(site_dir_ + "/index.html", kIndexHtml);
        write_text(site_dir_ + "/style.css", kStyleCss);
        write_text(site_dir_ + "/app.js", kAppJs);
        for (const Image& image : kImages) write_text(site_dir_ + "/" + image.name, bmp(image.width, image.height));
        origin_ = std::make_unique<BackgroundProgram>("python3",
                                                      std::vector<std::string>{"-u", "-c", kOriginScript, site_dir_});
        const std::string marker = "origin port ";
        ASSERT_TRUE(origin_->wait_for_output(marker)) << origin_->output();
        const std::string text = origin_->output();
        origin_port_ = static_cast<uint16_t>(std::atoi(text.c_str() + text.find(marker) + marker.size()));
        ASSERT_NE(origin_port_, 0);

        ASSERT_TRUE(dns_.ok());
        dns_.set(kOriginName, DnsRecord{DnsMode::answer, {"127.0.0.1"}, {}});
        ServerOptions server_options;
        server_options.nameserver = dns_.address();
        server_options.args = {"-l", "info"};
        server_ = std::make_unique<ServerProcess>(server_options);
        ASSERT_TRUE(server_->start()) << server_->log();
    }

    void TearDown() override {
        origin_.reset();
        std::error_code ec;
        if (!profile_dir_.empty()) std::filesystem::remove_all(profile_dir_, ec);
        if (!site_dir_.empty()) std::filesystem::remove_all(site_dir_, ec);
    }

    // The paths the origin was asked for, with how often; every request must have
    // carried the origin's name in Host.
    std::map<std::string, int> origin_requests() const {
        std::map<std::string, int> counts;
        const std::string host = " host=" + std::string(kOriginName) + ":" + std::to_string(origin_port_);
        std::istringstream lines(origin_->output());
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("request GET ", 0) != 0) continue;
            const size_t end = line.find(' ', 12);
            const bool right_host = end != std::string::npos && line.compare(end, std::string::npos, host) == 0;
            ++counts[right_host ? line.substr(12, end - 12) : line];
        }
        return counts;
    }

    std::string browser_;
    std::string profile_dir_;
    std::string site_dir_;
    std::unique_ptr<BackgroundProgram> origin_;
    uint16_t origin_port_ = 0;
    DnsServer dns_;
    std::unique_ptr<ServerProcess> server_;
};

TEST_P(BrowserTest, PageLoadsWithItsScriptImagesAndStylesheetThroughTheTunnel) {
    ClientOptions client_options;
    client_options.server = "127.0.0.1:" + std::to_string(server_->port());
    client_options.http = GetParam().http_port;
    client_options.args = {"-l", "info"};
    ClientProcess client(client_options);
    ASSERT_TRUE(client.start()) << client.log();
    const std::string proxy = GetParam().http_port ? "http://127.0.0.1:" + std::to_string(client.http_port())
                                                   : "socks5://127.0.0.1:" + std::to_string(client.socks_port());

    const std::string target = std::string(kOriginName) + ":" + std::to_string(origin_port_);
    std::vector<std::string> args = browser_args(profile_dir_);
    // <-loopback>: Chromium never proxies loopback unless told to.
    args.insert(args.end(),
                {"--proxy-server=" + proxy, "--proxy-bypass-list=<-loopback>", "--dump-dom", "http://" + target + "/"});
    const ProgramResult run = run_program(browser_, args, kBrowserTimeoutMs);
    ASSERT_EQ(run.status, 0) << run.err;

    std::string expected = "<p id=\"result\">script ran";
    for (const Image& image : kImages) {
        expected +=
            " /" + std::string(image.name) + "=" + std::to_string(image.width) + "x" + std::to_string(image.height);
    }
    expected += " box=123px</p>";
    EXPECT_NE(run.out.find(expected), std::string::npos) << "expected " << expected << "\nin " << run.out;

    std::map<std::string, int> requests = origin_requests();
    if (requests.count("/favicon.ico") != 0 && requests["/favicon.ico"] == 1) requests.erase("/favicon.ico");
    const std::map<std::string, int> needed = {{"/", 1},      {"/style.css", 1}, {"/app.js", 1},
                                               {"/a.bmp", 1}, {"/b.bmp", 1},     {"/c.bmp", 1}};
    EXPECT_EQ(requests, needed) << origin_->output();

    // Only the server could look the name up, and every tunnel went to the origin.
    EXPECT_GE(dns_.queries_for(kOriginName, 1), 1);
    // "CONNECT host:port via tunnel ..." from SOCKS5, "GET http://host:port via tunnel ..." from the HTTP port.
    const size_t client_connects = client.count_log(" via tunnel ");
    EXPECT_GE(client_connects, 1u) << client.log();
    EXPECT_EQ(client.count_log(target + " via tunnel "), client_connects) << client.log();
    const size_t server_connects = server_->count_log("CONNECT command");
    EXPECT_GE(server_connects, 1u) << server_->log();
    EXPECT_EQ(server_->count_log("-> " + target + "\n"), server_connects) << server_->log();
    EXPECT_EQ(server_connects, client_connects);

    EXPECT_TRUE(client.leak_check()) << client.log();
    EXPECT_TRUE(server_->leak_check()) << server_->log();
}

// A plain origin of the PAC test: the site directory served on 127.0.0.1, its
// requests read back as "path host=Host" lines.
struct PacOrigin {
    std::unique_ptr<BackgroundProgram> process;
    uint16_t port = 0;
    bool start(const std::string& dir) {
        process = std::make_unique<BackgroundProgram>("python3", std::vector<std::string>{"-u", "-c", kOriginScript, dir});
        const std::string marker = "origin port ";
        if (!process->wait_for_output(marker)) return false;
        const std::string text = process->output();
        port = static_cast<uint16_t>(std::atoi(text.c_str() + text.find(marker) + marker.size()));
        return port != 0;
    }
    std::map<std::string, int> requests() const {
        std::map<std::string, int> counts;
        std::istringstream lines(process->output());
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("request GET ", 0) == 0 && line.find("/favicon.ico ") == std::string::npos) {
                ++counts[line.substr(12)];
            }
        }
        return counts;
    }
};

// The browser takes drelk-client's /proxy.pac: the page and what the rules proxy
// come through the HTTP port and the server, what they send direct the browser
// fetches itself from the other origin, each request counted where it arrived. The
// direct origin is asked for once by a name (a domain rule) and once by its
// literal address (an ip rule, which the PAC checks without a lookup). Run by the
// full browser in headless mode: the headless shell takes no PAC.
TEST(BrowserPac, ResourcesGoDirectOrThroughTheTunnelAsTheRulesSay) {
    // The headless shell has no --proxy-pac-url; the full browser runs headless.
    const std::string browser = "/usr/bin/chromium";
    if (access(browser.c_str(), X_OK) != 0) GTEST_SKIP() << "no full browser (Debian chromium) is installed";
    const std::string profile_dir = temp_dir("dk_pac_profile");
    const std::string proxied_dir = temp_dir("dk_pac_proxied");
    const std::string direct_dir = temp_dir("dk_pac_direct");
    ASSERT_FALSE(profile_dir.empty() || proxied_dir.empty() || direct_dir.empty());
    std::vector<std::string> probe_args = browser_args(profile_dir);
    probe_args.front() = "--headless=new";
    probe_args.insert(probe_args.end(), {"--dump-dom", "data:text/html,<p>browser-ok</p>"});
    const ProgramResult probe = run_program(browser, probe_args, kBrowserTimeoutMs);
    if (probe.out.find("browser-ok") == std::string::npos) {
        GTEST_SKIP() << browser << " cannot run on this machine (exit " << probe.status << ")";
    }

    PacOrigin direct;
    PacOrigin proxied;
    ASSERT_TRUE(direct.start(direct_dir));
    ASSERT_TRUE(proxied.start(proxied_dir));
    const std::string direct_name = "direct.drelk.test:" + std::to_string(direct.port);
    const std::string direct_literal = "127.0.0.1:" + std::to_string(direct.port);
    const std::string proxied_name = "proxied.drelk.test:" + std::to_string(proxied.port);
    write_text(proxied_dir + "/index.html",
               "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">\n"
               "<link rel=\"stylesheet\" href=\"http://" + direct_name + "/style.css\">\n"
               "<script src=\"/app.js\"></script>\n</head><body>\n<div id=\"box\"></div>\n"
               "<img src=\"http://" + direct_name + "/a.bmp\"><img src=\"http://" + direct_literal + "/b.bmp\">"
               "<img src=\"/c.bmp\">\n</body></html>\n");
    write_text(proxied_dir + "/app.js", kAppJs);
    write_text(proxied_dir + "/c.bmp", bmp(kImages[2].width, kImages[2].height));
    write_text(direct_dir + "/style.css", kStyleCss);
    write_text(direct_dir + "/a.bmp", bmp(kImages[0].width, kImages[0].height));
    write_text(direct_dir + "/b.bmp", bmp(kImages[1].width, kImages[1].height));

    DnsServer dns;
    ASSERT_TRUE(dns.ok());
    dns.set("proxied.drelk.test", DnsRecord{DnsMode::answer, {"127.0.0.1"}, {}});
    ServerOptions server_options;
    server_options.nameserver = dns.address();
    server_options.args = {"-l", "info"};
    ServerProcess server(server_options);
    ASSERT_TRUE(server.start()) << server.log();
    ClientOptions client_options;
    client_options.server = "127.0.0.1:" + std::to_string(server.port());
    client_options.http = true;
    // The browser's own background requests (updates, accounts) meet "block all": the
    // PAC sends them to the client, which refuses them.
    client_options.extra = {"rule = direct domain:direct.drelk.test", "rule = direct ip:127.0.0.0/8",
                            "rule = proxy domain:proxied.drelk.test", "rule = block all"};
    client_options.args = {"-l", "info"};
    ClientProcess client(client_options);
    ASSERT_TRUE(client.start()) << client.log();

    std::vector<std::string> args = browser_args(profile_dir);
    args.front() = "--headless=new";
    // The browser's own lookups: the direct name is mapped to the origin (the test's
    // stand-in for the local network's resolver), every other name is unknown to it.
    args.back() = "--host-resolver-rules=MAP direct.drelk.test 127.0.0.1, MAP * ~NOTFOUND, EXCLUDE 127.0.0.1";
    args.insert(args.end(), {"--proxy-pac-url=http://127.0.0.1:" + std::to_string(client.http_port()) + "/proxy.pac",
                             "--proxy-bypass-list=<-loopback>", "--dump-dom", "http://" + proxied_name + "/"});
    const ProgramResult run = run_program(browser, args, kBrowserTimeoutMs);
    ASSERT_EQ(run.status, 0) << run.err << client.log() << server.log();

    const std::string expected_with_hosts = "<p id=\"result\">script ran http://" + direct_name + "/a.bmp=5x3 http://" +
                                            direct_literal + "/b.bmp=64x48 /c.bmp=300x200 box=123px</p>";
    EXPECT_NE(run.out.find(expected_with_hosts), std::string::npos)
        << "expected " << expected_with_hosts << "\nin " << run.out << "\n" << client.log();

    const std::map<std::string, int> at_direct = {{"/style.css host=" + direct_name, 1},
                                                  {"/a.bmp host=" + direct_name, 1},
                                                  {"/b.bmp host=" + direct_literal, 1}};
    const std::map<std::string, int> at_proxied = {
        {"/ host=" + proxied_name, 1}, {"/app.js host=" + proxied_name, 1}, {"/c.bmp host=" + proxied_name, 1}};
    EXPECT_EQ(direct.requests(), at_direct) << direct.process->output();
    EXPECT_EQ(proxied.requests(), at_proxied) << proxied.process->output();

    // The PAC came from the client; the proxied requests went through the tunnel
    // (the name looked up by the server only); the direct origin never appeared
    // at the client nor at the server.
    EXPECT_GE(client.count_log("Served /proxy.pac"), 1u) << client.log();
    EXPECT_GE(client.count_log("http://" + proxied_name + " via tunnel"), 3u) << client.log();  // and a favicon
    EXPECT_EQ(client.count_log(std::to_string(direct.port)), 0u) << client.log();
    EXPECT_EQ(server.count_log("-> " + proxied_name + "\n"), server.count_log("CONNECT command")) << server.log();
    EXPECT_EQ(server.count_log(std::to_string(direct.port)), 0u) << server.log();
    EXPECT_GE(dns.queries_for("proxied.drelk.test", 1), 1);
    EXPECT_EQ(dns.queries_for("direct.drelk.test", 1), 0);

    EXPECT_TRUE(client.leak_check()) << client.log();
    EXPECT_TRUE(server.leak_check()) << server.log();
    std::error_code ec;
    for (const std::string& dir : {profile_dir, proxied_dir, direct_dir}) std::filesystem::remove_all(dir, ec);
}

INSTANTIATE_TEST_SUITE_P(Proxies, BrowserTest,
                         ::testing::Values(BrowserCase{"Socks5", false}, BrowserCase{"HttpPort", true}),
                         [](const ::testing::TestParamInfo<BrowserCase>& info) { return info.param.name; });

}  // namespace
}  // namespace dk_test
