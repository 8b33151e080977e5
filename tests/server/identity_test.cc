// The identity file as the program handles it: made private on first start,
// read back the same on the next, and a file it cannot use refused with
// status 1 and left exactly as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "server/bridge_process.h"
#include "socks_e2e/chain.h"

namespace {

using namespace std::chrono_literals;
using servertest::BridgeProcess;

// Nothing in these tests sends traffic through the bridge, so no listener is needed at this
// target.
const std::vector<std::string> kForward = {"-t", "127.0.0.1:9"};

// Gives the options alone, with no program name. BridgeProcess takes them as they are, but a bare
// testsupport::Process needs the binary's path put in front first.
std::vector<std::string> with_state(const std::string& path) {
    std::vector<std::string> a = {"-state", path};
    a.insert(a.end(), kForward.begin(), kForward.end());
    return a;
}

TEST(Identity, MadePrivateOnFirstStartAndReadBackTheSame) {
    socke2e::TempDir dir;
    const std::string path = dir.file("state.json");
    std::string cert, line;
    {
        // The scope ends this server before the file is examined and before a second one starts on
        // the same path; cert is copied out to outlive it.
        BridgeProcess first(with_state(path));
        ASSERT_TRUE(first.ok()) << first.error();
        cert = first.cert();
        line = first.bridge_line();
        EXPECT_TRUE(first.process().wait_line("a new identity written to", 2s, true));
    }
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also holds, leaving read and write for the
    // owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Nothing left beside it from the write.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
    const std::string text = servertest::read_text(path);
    for (const char* key : {"\"node-id\"", "\"private-key\"", "\"public-key\"", "\"drbg-seed\"", "\"iat-mode\""})
        EXPECT_NE(text.find(key), std::string::npos) << key << " missing from " << text;

    BridgeProcess again(with_state(path));
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_TRUE(again.process().wait_line("identity read from", 2s, true));
    EXPECT_EQ(again.cert(), cert);
    EXPECT_EQ(again.bridge_line().substr(0, 13), "Bridge obfs4 ");
    // text was read before the second start, so a restart that rewrote the file with other bytes
    // fails here even if the certificate stayed the same.
    EXPECT_EQ(servertest::read_text(path), text);
    // The bridge line: address, the node ID as fingerprint, cert, iat-mode.
    const std::string node_id = text.substr(text.find("\"node-id\":\"") + 11, 40);
    // The slice starts 11 characters past the match, the length of the quoted key, its colon and
    // the opening quote, and takes 40 hex digits for 20 bytes.
    std::string upper = node_id;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(again.bridge_line(), "Bridge obfs4 " + again.address() + " " + upper + " cert=" + cert + " iat-mode=0");
}

TEST(Identity, AnUnusableStateFileIsRefusedAndLeftAlone) {
    // Kept without spaces, since the two helpers below find their place by exact text.
    const std::string good = R"({"node-id":"da1edb556040eba211ca88561e4005ffe658695c",)"
                             R"("private-key":"95cb7e9fa48a7d4042f4ec437d593678c05673402fbc9eb9970077766425bae3",)"
                             R"("public-key":"c022e1ae09609ac839d0e149def0b2afd04b50f3c3235a24e17ed6f7d4afc456",)"
                             R"("drbg-seed":"d20bbecadbbc17b678ef1533b43c513dbc750d6caaede840","iat-mode":0})";
    // Cuts from the key's opening quote through the next comma, so what remains is still
    // well-formed JSON. It suits any key but the last, iat-mode, which has no comma after it.
    auto without = [&](const std::string& key) {
        std::string s = good;
        auto at = s.find("\"" + key + "\"");
        auto end = s.find(',', at);
        return s.erase(at, end - at + 1);
    };
    // Changes the first match only. The text must occur in good: otherwise find gives npos and
    // replace throws.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string s = good;
        return s.replace(s.find(from), from.size(), to);
    };
    struct Row {
        const char* name;
        std::string text;
        const char* says;
    };
    // The half cut keeps 145 of 291 characters and ends inside the quoted name public-key. Putting
    // da1e for da1edb55 leaves 36 digits, or 18 bytes. Turning c022e1ae into c022e1af keeps the
    // length and the hex valid, so only the check against private-key can refuse it.
    const std::vector<Row> rows = {
        {"empty", "", "no JSON object"},
        {"not JSON", "node-id=1\n", "no JSON object"},
        {"cut short", good.substr(0, good.size() / 2), "not a plain string"},
        {"no drbg-seed", without("drbg-seed"), "no drbg-seed"},
        {"a short node-id", replaced("da1edb55", "da1e"), "node-id is not 20 bytes of hex"},
        {"a node-id that is not hex", replaced("da1edb55", "zz1edb55"), "node-id is not 20 bytes of hex"},
        {"a public key of another private key", replaced("c022e1ae", "c022e1af"), "public-key is not the private"},
        {"iat-mode 7", replaced("\"iat-mode\":0", "\"iat-mode\":7"), "iat-mode is not 0, 1 or 2"},
        {"text after the object", good + "{}", "text after the object"},
    };
    // The good text is accepted, so every refusal below is its row's fault.
    {
        socke2e::TempDir dir;
        socke2e::write_file(dir.file("s.json"), good);
        BridgeProcess ok(with_state(dir.file("s.json")));
        EXPECT_TRUE(ok.ok()) << ok.error();
    }
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        socke2e::TempDir dir;
        const std::string path = dir.file("s.json");
        socke2e::write_file(path, row.text);
        auto argv = with_state(path);
        argv.insert(argv.begin(), testsupport::build_path("corvane-server"));
        testsupport::Process p(argv);
        // A server that accepted the file would keep running, and the wait would end without a
        // status.
        EXPECT_EQ(p.wait_exit(10s), std::optional<int>(1));
        const std::string err = p.stderr_text();
        EXPECT_NE(err.find("state file " + path + ": state file is not an obfs4 state: "), std::string::npos) << err;
        // Ties the refusal to the row's own defect; status 1 alone would also pass for a different
        // error.
        EXPECT_NE(err.find(row.says), std::string::npos) << err;
        // Catches a server that reports the error but still replaces the file with a new identity.
        EXPECT_EQ(servertest::read_text(path), row.text);
        EXPECT_TRUE(p.stdout_text().empty()) << "nothing printed for clients";
    }
    {
        SCOPED_TRACE("a directory at the path");
        socke2e::TempDir dir;
        const std::string path = dir.file("s.json");
        // On Linux a directory can be opened for reading and fails only at the read, hence the
        // read error expected below instead of a complaint about the contents.
        std::filesystem::create_directory(path);
        auto argv = with_state(path);
        argv.insert(argv.begin(), testsupport::build_path("corvane-server"));
        testsupport::Process p(argv);
        EXPECT_EQ(p.wait_exit(10s), std::optional<int>(1));
        EXPECT_NE(p.stderr_text().find("state file " + path + ": read: Is a directory"), std::string::npos)
            << p.stderr_text();
        EXPECT_TRUE(std::filesystem::is_directory(path));
    }
}

}  // namespace
