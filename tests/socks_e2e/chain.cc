/*
 * Runs a web server, the proxy and curl as child processes and reads back what they leave: ports,
 * exit statuses, logs and files. The web server picks its own port, learnt from its start-up line,
 * while the proxy is handed one and looked for in the kernel's socket table. A Proxy that has just
 * been constructed may not listen yet, so wait_listening has to succeed before clients use it.
 * Waits that run out come back as false or an absent status.
 */
#include "socks_e2e/chain.h"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace socke2e {

TempDir::TempDir() {
    char tmpl[] = "/tmp/corvane-socks-e2e-XXXXXX";
    // mkdtemp replaces the X's in place, so the template has to be a writable array.
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // With an error_code a failed removal stays quiet; an exception leaving a destructor would end
    // the test program.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

bool WebSite::start(const std::string& dir, std::string& why) {
    // -u: the "Serving HTTP on ... port N" line must not wait in a buffer.
    proc_ = std::make_unique<testsupport::Process>(
        std::vector<std::string>{"python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", dir});
    auto line = proc_->wait_line("Serving HTTP on 127.0.0.1 port ", std::chrono::seconds(15));
    if (!line) {
        why = "http.server did not start: " + proc_->stdout_text() + proc_->stderr_text();
        return false;
    }
    std::smatch m;
    if (!std::regex_search(*line, m, std::regex(R"(port (\d+))"))) {
        why = "unexpected http.server line: " + *line;
        return false;
    }
    port_ = static_cast<uint16_t>(std::stoi(m[1]));
    return true;
}

Proxy::Proxy(const std::string& cert, std::vector<std::string> extra) {
    port_ = static_cast<uint16_t>(testsupport::free_port());
    std::vector<std::string> argv = {
        testsupport::build_path("corvane-client"), "-i", "127.0.0.1", "-p", std::to_string(port_), "-c", cert};
    argv.insert(argv.end(), extra.begin(), extra.end());
    proc_ = std::make_unique<testsupport::Process>(argv);
}

bool Proxy::wait_listening(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (listening_on(port_)) return true;
        // A zero wait only polls: a proxy that has already exited ends the loop without using up
        // the limit.
        if (proc_->wait_exit(std::chrono::milliseconds(0))) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

bool listening_on(uint16_t port) {
    // "  0: 0100007F:1F90 00000000:0000 0A ..." : 127.0.0.1:8080, state LISTEN.
    char want[32];
    // On a little-endian machine the kernel prints the address bytes backwards, but the port in
    // reading order as four upper-case digits: port 80 becomes 0050.
    std::snprintf(want, sizeof want, "0100007F:%04X", port);
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        if (!(fields >> slot >> local >> remote >> state)) continue;
        if (local == want && state == "0A") return true;
    }
    return false;
}

CurlRun curl(const std::vector<std::string>& args, std::chrono::seconds limit) {
    std::vector<std::string> argv = {"curl"};
    argv.insert(argv.end(), args.begin(), args.end());
    testsupport::Process p(argv);
    CurlRun r;
    r.status = p.wait_exit(limit);
    if (!r.status) p.stop();
    r.err = p.stderr_text();
    return r;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::string sha256_hex(const std::string& bytes) {
    // sodium_init returns 1 when it has run before, so only a negative result is a failure.
    if (sodium_init() < 0) throw std::runtime_error("sodium_init");
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    // Two digits for each of the 32 digest bytes and the closing NUL make 65.
    char hex[2 * sizeof digest + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return hex;
}

std::vector<std::string> log_lines(const std::string& text) {
    // A line holding only the prefix becomes an empty string and stays in the result.
    static const std::regex kPrefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::smatch m;
        if (std::regex_search(line, m, kPrefix)) lines.push_back(m.suffix());
        else lines.push_back("<no prefix> " + line);
    }
    return lines;
}

}  // namespace socke2e
