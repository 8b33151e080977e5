// curl through corvane-client and Debian's obfs4proxy to a local web site:
// every SOCKS flavour curl speaks, a 16 MiB file that must arrive intact, a
// bridge that is not there, and the way an interrupt ends the program.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "peers/obfs4_server.h"
#include "socks_e2e/chain.h"

namespace {

using namespace std::chrono_literals;
using socke2e::curl;

constexpr size_t kBigSize = 16 << 20;
const std::string kIndex = "<!doctype html><title>corvane</title><p>through obfs4</p>\n";

class Curl : public testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new socke2e::TempDir();
        std::string www = dir->file("www");
        std::filesystem::create_directory(www);
        big = new std::string(socke2e::pattern(kBigSize, 16));
        socke2e::write_file(www + "/big.bin", *big);
        socke2e::write_file(www + "/index.html", kIndex);
        site = new socke2e::WebSite();
        std::string why;
        if (!site->start(www, why)) {
            setup_error = new std::string(why);
            return;
        }
        bridge = new testpeers::Obfs4Server("127.0.0.1:" + std::to_string(site->port()));
        if (!bridge->ok()) {
            setup_error = new std::string(bridge->error());
            return;
        }
        proxy = new socke2e::Proxy(bridge->cert());
        if (!proxy->wait_listening())
            setup_error = new std::string("proxy not listening: " + proxy->process().stderr_text());
    }
    static void TearDownTestSuite() {
        delete proxy;
        delete bridge;
        delete site;
        delete big;
        delete dir;
        delete setup_error;
    }
    void SetUp() override {
        if (setup_error) GTEST_FAIL() << *setup_error;
    }

    // http://HOST:PORT/name on the obfs4 bridge, with HOST as given.
    static std::string url(const std::string& host, const std::string& name) {
        return "http://" + host + ":" + std::to_string(bridge->port()) + "/" + name;
    }

    static inline socke2e::TempDir* dir = nullptr;
    static inline std::string* big = nullptr;
    static inline socke2e::WebSite* site = nullptr;
    static inline testpeers::Obfs4Server* bridge = nullptr;
    static inline socke2e::Proxy* proxy = nullptr;
    static inline std::string* setup_error = nullptr;
};

TEST_F(Curl, SixteenMebibytesArriveIntactInEverySocksFlavour) {
    struct Row {
        const char* what;
        std::string flag;  // how curl talks to the proxy
        std::string host;  // how the URL names the bridge
    };
    const Row rows[] = {
        {"SOCKS5, IP target", "--socks5", "127.0.0.1"},
        {"SOCKS5, the proxy resolves localhost", "--socks5-hostname", "localhost"},
        {"SOCKS4a, the proxy resolves localhost", "--socks4a", "localhost"},
        {"SOCKS4, IP target", "--socks4", "127.0.0.1"},
    };
    const std::string want = socke2e::sha256_hex(*big);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        std::string out = dir->file("download");
        std::remove(out.c_str());
        auto t0 = std::chrono::steady_clock::now();
        auto run = curl({"-sS", "--max-time", "120", r.flag, proxy->address(), url(r.host, "big.bin"), "-o", out},
                        150s);
        auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        ASSERT_EQ(run.status, 0) << run.err << "\nproxy log:\n" << proxy->process().stderr_text();
        std::string got = socke2e::read_file(out);
        EXPECT_EQ(got.size(), kBigSize);
        EXPECT_EQ(socke2e::sha256_hex(got), want);
        std::printf("[ figures  ] %s: 16 MiB in %.3f s (%.1f MiB/s)\n", r.what, took, 16 / took);
        RecordProperty(std::string("seconds, ") + r.what, std::to_string(took));
    }
}

// A CONNECT that cannot be dialed fails that request alone (reply 4, which
// curl reports as a SOCKS failure); the proxy goes on serving.
TEST_F(Curl, UnreachableBridgeFailsOnlyThatRequest) {
    const uint16_t closed = static_cast<uint16_t>(testsupport::free_port());
    struct Row {
        const char* what;
        std::string flag, host;
    };
    const Row rows[] = {
        {"SOCKS5", "--socks5", "127.0.0.1"},
        {"SOCKS5 with a name", "--socks5-hostname", "localhost"},
        {"SOCKS4a", "--socks4a", "localhost"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        auto failed = curl({"-sS", "--max-time", "20", r.flag, proxy->address(),
                            "http://" + r.host + ":" + std::to_string(closed) + "/", "-o", "/dev/null"});
        // 97: the proxy refused the request (curl's CURLE_PROXY).
        EXPECT_EQ(failed.status, 97) << failed.err;

        auto ok = curl({"-sS", "--max-time", "20", "--socks5", proxy->address(), url("127.0.0.1", "index.html"), "-o",
                        dir->file("index")});
        ASSERT_EQ(ok.status, 0) << ok.err;
        EXPECT_EQ(socke2e::read_file(dir->file("index")), kIndex);
    }
    EXPECT_GE(proxy->process().count_stderr("127.0.0.1:" + std::to_string(closed) + ": connect: connection refused"), 1)
        << proxy->process().stderr_text();
    EXPECT_FALSE(proxy->process().wait_exit(0ms));
}

// The first SIGINT ends the program with status 0 once the "STOPPED" event
// (a line with only the date and time) is logged; more SIGINTs arriving while
// it exits do not kill it, even with a relay in full flow.
TEST_F(Curl, InterruptEndsTheProgramWithStatusZero) {
    struct Row {
        const char* what;
        int signals;
        bool downloading;
        int rounds;
    };
    const Row rows[] = {
        {"one SIGINT", 1, false, 1},
        {"two SIGINTs back to back", 2, false, 5},
        {"two SIGINTs back to back during a download", 2, true, 2},
    };
    for (const Row& r : rows) {
        for (int round = 0; round < r.rounds; round++) {
            SCOPED_TRACE(std::string(r.what) + ", round " + std::to_string(round));
            socke2e::Proxy p(bridge->cert());
            ASSERT_TRUE(p.wait_listening()) << p.process().stderr_text();
            std::unique_ptr<testsupport::Process> download;
            std::string out = dir->file("slow");
            if (r.downloading) {
                std::remove(out.c_str());
                download = std::make_unique<testsupport::Process>(
                    std::vector<std::string>{"curl", "-sS", "--max-time", "60", "--limit-rate", "4M", "--socks5",
                                             p.address(), url("127.0.0.1", "big.bin"), "-o", out});
                auto until = std::chrono::steady_clock::now() + 10s;
                while (std::filesystem::exists(out) ? std::filesystem::file_size(out) < (1 << 20) : true) {
                    ASSERT_LT(std::chrono::steady_clock::now(), until) << download->stderr_text();
                    std::this_thread::sleep_for(10ms);
                }
            }
            for (int i = 0; i < r.signals; i++) p.process().signal(SIGINT);
            auto status = p.process().wait_exit(10s);
            ASSERT_TRUE(status) << "still running after SIGINT:\n" << p.process().stderr_text();
            EXPECT_EQ(*status, 0) << p.process().stderr_text();
            EXPECT_EQ(p.process().stdout_text(), "KCP false\n");
            EXPECT_EQ(socke2e::log_lines(p.process().stderr_text()),
                      (std::vector<std::string>{"socksAddr: " + p.address(),
                                                "[+] Starting socks5 proxy at " + p.address(), ""}));
            if (download) {
                // The relay ended with the program: curl sees the stream cut short.
                auto st = download->wait_exit(20s);
                ASSERT_TRUE(st);
                EXPECT_NE(*st, 0);
                EXPECT_LT(std::filesystem::file_size(out), kBigSize);
            }
        }
    }
}

}  // namespace
