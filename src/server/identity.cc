/*
 * Keeps a bridge's long-term identity in a small JSON file and derives from it what clients are
 * given. load_or_create_state drives the file work: it reads the path and parses what is there,
 * or, when nothing is, generates an identity and writes it out. Text that does not hold up as a
 * state comes back as ErrBadState() with the reason, while a failed system call gives a plain
 * error naming the path and the step. The cert, fingerprint and bridge line are built from the
 * node ID and public key, without the private key.
 */
#include "server/identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sodium.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>

#include "base/text.h"
#include "bridge/dialer.h"

namespace server {

const base::Error& ErrBadState() {
    static const base::Error& e = base::named_error(base::Error::make("state file is not an obfs4 state"));
    return e;
}

namespace {

// Wraps rather than replaces, so a caller can still match ErrBadState() while the text says what
// was wrong.
base::Error bad(std::string_view why) { return base::wrapf(ErrBadState(), "{}: {}", ErrBadState(), why); }

// The flat object obfs4proxy writes: string and integer values only. Anything
// richer is not a state file of either program.
base::Result<std::map<std::string, std::string>> parse_flat_object(std::string_view t) {
    // The one cursor: both lambdas below move it, and each check looks at i < t.size() before
    // touching t[i].
    size_t i = 0;
    auto skip = [&] {
        while (i < t.size() && std::isspace(static_cast<unsigned char>(t[i]))) i++;
    };
    // Expects the cursor on the opening quote and leaves it just past the closing one. After
    // false, the cursor and `out` may be part-way through, so callers give up.
    auto string_at = [&](std::string& out) -> bool {
        if (i >= t.size() || t[i] != '"') return false;
        for (i++; i < t.size() && t[i] != '"'; i++) {
            // Hex and key names never need an escape; one means another file.
            if (t[i] == '\\' || static_cast<unsigned char>(t[i]) < 0x20) return false;
            out += t[i];
        }
        if (i >= t.size()) return false;
        i++;
        return true;
    };
    std::map<std::string, std::string> out;
    skip();
    if (i >= t.size() || t[i] != '{') return bad("no JSON object");
    i++;
    skip();
    if (i < t.size() && t[i] == '}') {
        i++;
    } else {
        // A comma leads back here, where a key is required: {"a":1,} fails as "a key is not a
        // plain string".
        for (;;) {
            skip();
            std::string key, value;
            if (!string_at(key)) return bad("a key is not a plain string");
            skip();
            if (i >= t.size() || t[i] != ':') return bad("a key has no value");
            i++;
            skip();
            if (i < t.size() && t[i] == '"') {
                if (!string_at(value)) return bad(fmt::format("the value of {} is not a plain string", key));
            } else {
                // Digits stay text, so no number can overflow, and 0 and "0" end up the same. For
                // 1.5 this takes "1", then the '.' is neither comma nor brace and the object is
                // refused.
                size_t start = i;
                if (i < t.size() && t[i] == '-') i++;
                while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) i++;
                if (i == start) return bad(fmt::format("the value of {} is neither a string nor a number", key));
                value.assign(t.substr(start, i - start));
            }
            // A repeated key keeps its last value.
            out[key] = value;
            skip();
            if (i < t.size() && t[i] == ',') {
                i++;
                continue;
            }
            if (i < t.size() && t[i] == '}') {
                i++;
                break;
            }
            return bad("the object does not end");
        }
    }
    skip();
    if (i != t.size()) return bad("text after the object");
    return out;
}

template <size_t N>
base::Error hex_field(const std::map<std::string, std::string>& m, const std::string& key,
                      std::array<uint8_t, N>& out) {
    auto it = m.find(key);
    if (it == m.end()) return bad(fmt::format("no {}", key));
    const std::string& h = it->second;
    size_t len = 0;
    // Exactly two digits per byte, 64 for N = 32, in either case. With no ignore set and no end
    // pointer, sodium_hex2bin fails at the first character that is not a hex digit.
    if (h.size() != 2 * N || sodium_hex2bin(out.data(), N, h.data(), h.size(), nullptr, &len, nullptr) != 0 || len != N)
        return bad(fmt::format("{} is not {} bytes of hex", key, N));
    return {};
}

std::string hex_of(std::span<const uint8_t> b) { return base::hex(b.data(), b.size()); }

base::Error errno_error(const std::string& path, const char* step, int err) {
    return base::errorf("state file {}: {}: {}", path, step, std::strerror(err));
}

// Writes the new state beside `path` and links it into place: the file is
// 0600 from its creation, and whatever appears at `path` meanwhile (another
// server starting on it) is never overwritten: then false.
base::Result<bool> create_state_file(const std::string& path, const std::string& text) {
    // In the same directory as `path`, because link() cannot cross filesystems. mkostemp replaces
    // the X's in place, so `tmp` then holds the real name.
    std::string tmp = path + ".XXXXXX";
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return errno_error(path, "create", errno);
    base::Error err;
    if (::fchmod(fd, 0600) != 0) err = errno_error(path, "chmod", errno);
    size_t off = 0;
    // A write may take only part of the text; `off` marks where the next begins. Zero bytes
    // written counts as EIO, or the loop could spin forever.
    while (!err && off < text.size()) {
        ssize_t n = ::write(fd, text.data() + off, text.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) err = errno_error(path, "write", n < 0 ? errno : EIO);
        else off += static_cast<size_t>(n);
    }
    // Before the link, so that after a crash `path` does not name a file whose contents never
    // reached the disk.
    if (!err && ::fsync(fd) != 0) err = errno_error(path, "sync", errno);
    ::close(fd);
    bool taken = false;
    // rename() would replace an existing file; link() fails with EEXIST, which is the false result
    // and not an error.
    if (!err && ::link(tmp.c_str(), path.c_str()) != 0) {
        if (errno == EEXIST) taken = true;
        else err = errno_error(path, "link", errno);
    }
    ::unlink(tmp.c_str());
    if (err) return err;
    return !taken;
}

// Reads the whole file; no value when nothing is at the path.
base::Result<std::optional<std::string>> read_state_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // Only ENOENT means absent. A file that exists but cannot be opened is an error, so it is
        // not mistaken for a first start.
        if (errno == ENOENT) return std::optional<std::string>();
        return errno_error(path, "open", errno);
    }
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first: close() may change errno.
            int e = errno;
            ::close(fd);
            return errno_error(path, "read", e);
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
        // A state is a few hundred bytes; a huge file is something else.
        if (text.size() > 64 * 1024) {
            ::close(fd);
            return base::wrapf(ErrBadState(), "state file {}: {}: larger than 64 KiB", path, ErrBadState());
        }
    }
    ::close(fd);
    return std::optional<std::string>(std::move(text));
}

}  // namespace

// node-id, private-key and drbg-seed are required, public-key and iat-mode optional, and other
// keys are ignored.
base::Result<BridgeState> parse_state(std::string_view text) {
    auto obj = parse_flat_object(text);
    if (!obj.ok()) return obj.error();
    const auto& m = obj.value();
    obfs4::NodeId node_id{};
    obfs4::Key32 priv{};
    obfs4::DrbgSeed seed{};
    if (auto err = hex_field(m, "node-id", node_id)) return err;
    if (auto err = hex_field(m, "private-key", priv)) return err;
    if (auto err = hex_field(m, "drbg-seed", seed)) return err;
    BridgeState s;
    s.identity = obfs4::ServerIdentity::from_parts(node_id, priv, seed);
    sodium_memzero(priv.data(), priv.size());
    if (m.count("public-key")) {
        obfs4::Key32 pub{};
        if (auto err = hex_field(m, "public-key", pub)) return err;
        // The public key in use is the derived one; the file's copy only has to agree with it.
        if (pub != s.identity.public_key) return bad("public-key is not the private key's");
    }
    // Without the key, BridgeState's default mode stands. The comparison is on text, so "00" is
    // refused.
    if (auto it = m.find("iat-mode"); it != m.end()) {
        if (it->second == "0") s.iat_mode = obfs4::IatMode::kNone;
        else if (it->second == "1") s.iat_mode = obfs4::IatMode::kEnabled;
        else if (it->second == "2") s.iat_mode = obfs4::IatMode::kParanoid;
        else return bad("iat-mode is not 0, 1 or 2");
    }
    return s;
}

// Doubled braces are fmt's escape for literal ones. The result contains the private key, so
// load_or_create_state wipes its copy after writing.
std::string state_text(const BridgeState& s) {
    return fmt::format(R"({{"node-id":"{}","private-key":"{}","public-key":"{}","drbg-seed":"{}","iat-mode":{}}})",
                       hex_of(s.identity.node_id), hex_of(s.identity.private_key), hex_of(s.identity.public_key),
                       hex_of(s.identity.drbg_seed), static_cast<int>(s.iat_mode)) +
           "\n";
}

base::Result<LoadedState> load_or_create_state(const std::string& path) {
    // The second pass is for a lost race: the first finds nothing, fails to link because another
    // file appeared, and the next read picks that file up.
    for (int attempt = 0; attempt < 2; attempt++) {
        auto text = read_state_file(path);
        if (!text.ok()) return text.error();
        if (text.value()) {
            auto st = parse_state(*text.value());
            // A file that does not parse stops here and is left as it is; a new identity would no
            // longer match the cert clients already hold.
            if (!st.ok()) return base::wrapf(st.error(), "state file {}: {}", path, st.error());
            return LoadedState{std::move(st).value(), false};
        }
        BridgeState fresh;
        fresh.identity = obfs4::ServerIdentity::generate();
        std::string body = state_text(fresh);
        auto made = create_state_file(path, body);
        sodium_memzero(body.data(), body.size());
        if (!made.ok()) return made.error();
        if (made.value()) return LoadedState{fresh, true};
        // Another process made it first: read what it wrote.
    }
    return base::errorf("state file {}: appeared and vanished while starting", path);
}

std::string cert_of(const obfs4::ServerIdentity& id) { return bridge::pack_cert(id.node_id, id.public_key); }

std::string fingerprint_of(const obfs4::ServerIdentity& id) {
    std::string h = hex_of(id.node_id);
    for (auto& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return h;
}

// `address` goes in as given, unchecked.
std::string bridge_line(const BridgeState& s, const std::string& address) {
    return fmt::format("Bridge obfs4 {} {} cert={} iat-mode={}", address, fingerprint_of(s.identity),
                       cert_of(s.identity), static_cast<int>(s.iat_mode));
}

}  // namespace server
