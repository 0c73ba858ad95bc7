// The tests' HTTP origin (tests/client/http_origin.py) started by pid, and what it
// serves; shared by the tests that send plain HTTP through the client's HTTP port.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "client_process.h"

namespace dk_test {

// What the origin's /text, /chunked and /close answer.
inline std::string origin_text() {
    std::string text;
    for (int i = 0; i < 200; ++i) text += "line " + std::to_string(i) + " of the origin's text\n";
    return text;
}

class Origin {
public:
    bool start() {
        process_ = std::make_unique<BackgroundProgram>(
            "python3", std::vector<std::string>{"-u", DK_TESTS_SOURCE_DIR "/client/http_origin.py"});
        const std::string marker = "origin listening on ";
        if (!process_->wait_for_output(marker)) return false;
        const std::string text = process_->output();
        port_ = static_cast<uint16_t>(std::atoi(text.c_str() + text.find(marker) + marker.size()));
        return port_ != 0;
    }
    uint16_t port() const { return port_; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    // MiB of the current /big response the origin has written so far.
    int big_sent() const {
        const std::string text = process_->output();
        const size_t at = text.rfind("big sent ");
        return at == std::string::npos ? 0 : std::atoi(text.c_str() + at + 9);
    }
    // Connections the origin accepted so far.
    size_t accepted() const {
        const std::string text = process_->output();
        size_t count = 0;
        for (size_t at = text.find("accepted "); at != std::string::npos; at = text.find("accepted ", at + 1)) ++count;
        return count;
    }

private:
    std::unique_ptr<BackgroundProgram> process_;
    uint16_t port_ = 0;
};

}  // namespace dk_test
