#include "obfs4/client_factory.h"

#include <sodium.h>

#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "obfs4/base64.h"
#include "obfs4/handshake.h"
#include "obfs4/stream.h"
#include "obfs4/wire_random.h"

namespace obfs4 {
namespace {

const std::string* first_value(const PtArgs& args, const std::string& key) {
    auto it = args.find(key);
    if (it == args.end() || it->second.empty()) return nullptr;
    return &it->second.front();
}

template <size_t N>
base::Error from_hex(const std::string& text, const char* what, std::array<uint8_t, N>& out) {
    if (text.size() != 2 * N) return base::errorf("{} must be {} hexadecimal digits, got {}", what, 2 * N, text.size());
    size_t bin_len = 0;
    if (sodium_hex2bin(out.data(), N, text.data(), text.size(), nullptr, &bin_len, nullptr) != 0 || bin_len != N)
        return base::errorf("{} is not hexadecimal: {}", what, text);
    return {};
}

base::Error check_iat_mode(long long v) {
    if (v < static_cast<int>(IatMode::kNone) || v > static_cast<int>(IatMode::kParanoid))
        return base::errorf("invalid iat-mode '{}'", v);
    return {};
}

}  // namespace

base::Result<IatMode> parse_iat_mode(const std::string& text) {
    // Decimal with an optional sign, like the peers' own parser takes it.
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    long long v = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size())
        return base::errorf("invalid iat-mode '{}'", text);
    if (auto err = check_iat_mode(v)) return err;
    return static_cast<IatMode>(v);
}

namespace {

// A representable key takes a few scalar multiplications on average, and the
// ntor exchange one more with the server's identity key: a small stock made
// ahead on a thread of its own keeps them out of the time from a CONNECT to
// its reply. Every key leaves the stock once and is never reused. EXP(B,x) is
// made for the server key asked for last (one bridge, as a client mostly has);
// a key taken for another server comes without it.
class SessionKeyStock {
public:
    static SessionKeyStock& get() {
        // Never destroyed: the filling thread may still wait on it at exit.
        static auto* stock = new SessionKeyStock;
        return *stock;
    }

    SessionKey take(const Key32& server_key, std::optional<Key32>& exp_bx) {
        std::unique_lock lk(mu_);
        if (!started_) {
            started_ = true;
            std::thread([this] { fill(); }).detach();
        }
        wanted_ = server_key;
        if (keys_.empty()) {
            lk.unlock();
            return generate_session_key();  // a burst ran the stock dry
        }
        Prepared& p = keys_.front();
        SessionKey k = p.key;
        if (p.has_exp && sodium_memcmp(p.server_key.data(), server_key.data(), 32) == 0) exp_bx = p.exp_bx;
        p.wipe();
        keys_.pop_front();
        bool refill = keys_.size() == kLow;
        lk.unlock();
        // Waking the filler costs a system call and a thread switch: once
        // per half a stock, not once per key.
        if (refill) more_.notify_one();
        return k;
    }

private:
    static constexpr size_t kStock = 16;
    static constexpr size_t kLow = kStock / 2;

    struct Prepared {
        SessionKey key;
        Key32 server_key{};
        Key32 exp_bx{};
        bool has_exp = false;
        void wipe() {
            sodium_memzero(key.private_key.data(), key.private_key.size());
            sodium_memzero(exp_bx.data(), exp_bx.size());
        }
    };

    void fill() {
        for (;;) {
            std::optional<Key32> server;
            {
                std::unique_lock lk(mu_);
                more_.wait(lk, [this] { return keys_.size() <= kLow; });
                server = wanted_;
            }
            for (bool full = false; !full;) {
                Prepared p{generate_session_key()};
                if (server) {
                    p.server_key = *server;
                    // All zero (refused) for a low-order key: the dial then
                    // works it out itself and fails as it must.
                    p.has_exp = crypto_scalarmult(p.exp_bx.data(), p.key.private_key.data(), server->data()) == 0;
                }
                std::lock_guard lk(mu_);
                keys_.push_back(p);
                p.wipe();
                full = keys_.size() >= kStock;
                server = wanted_;
            }
        }
    }

    std::mutex mu_;
    std::condition_variable more_;
    std::deque<Prepared> keys_;
    std::optional<Key32> wanted_;
    bool started_ = false;
};

}  // namespace

base::Result<std::shared_ptr<ClientFactory>> ClientFactory::make() {
    if (sodium_init() < 0) return base::Error::make("obfs4: libsodium failed to initialise");
    return std::make_shared<ClientFactory>();
}

base::Result<ClientArgs> ClientFactory::make_args(const NodeId& node_id, const Key32& public_key,
                                                  IatMode iat_mode) const {
    if (auto err = check_iat_mode(static_cast<int>(iat_mode))) return err;
    ClientArgs out;
    out.node_id = node_id;
    out.public_key = public_key;
    out.iat_mode = iat_mode;
    // Made before any connection exists, so the time the key search takes
    // shows on no wire.
    out.session_key = SessionKeyStock::get().take(out.public_key, out.exp_bx);
    return out;
}

base::Result<ClientArgs> ClientFactory::parse_args(const PtArgs& args) const {
    NodeId node_id;
    Key32 public_key;
    if (const auto* cert = first_value(args, "cert")) {
        auto raw = base64_raw_decode(*cert);
        if (!raw.ok()) return base::wrapf(raw.error(), "failed to decode cert: {}", raw.error());
        if (raw->size() != node_id.size() + public_key.size())
            return base::errorf("cert length {} is invalid", raw->size());
        std::copy(raw->begin(), raw->begin() + node_id.size(), node_id.begin());
        std::copy(raw->begin() + node_id.size(), raw->end(), public_key.begin());
    } else {
        const auto* id = first_value(args, "node-id");
        if (!id) return base::Error::make("missing argument 'node-id'");
        if (auto err = from_hex(*id, "node-id", node_id)) return err;
        const auto* key = first_value(args, "public-key");
        if (!key) return base::Error::make("missing argument 'public-key'");
        if (auto err = from_hex(*key, "public-key", public_key)) return err;
    }
    const auto* iat = first_value(args, "iat-mode");
    if (!iat) return base::Error::make("missing argument 'iat-mode'");
    auto mode = parse_iat_mode(*iat);
    if (!mode.ok()) return mode.error();
    return make_args(node_id, public_key, mode.value());
}

asio::awaitable<base::Result<base::StreamPtr>> client_handshake(base::StreamPtr conn, const ClientArgs& args) {
    auto fail = [&](base::Error err) -> base::Result<base::StreamPtr> {
        conn->close();
        return err;
    };
    auto io_fail = [&](const base::Error& err) { return fail(base::wrapf(err, "obfs4 handshake: {}", err)); };

    conn->set_deadline(std::chrono::steady_clock::now() + kClientHandshakeTimeout);

    std::vector<uint8_t> pad(random_client_pad_length());
    wire_random_bytes(pad);
    ClientHandshake hs(args.node_id, args.public_key, args.session_key, epoch_hour_now(), pad, args.exp_bx);

    auto w = co_await conn->write(hs.request());
    if (!w.ok()) co_return io_fail(w.error());

    // Room for the longest response and the frames that may ride behind it.
    std::vector<uint8_t> buf(2 * kMaxHandshakeLength);
    size_t have = 0;
    for (;;) {
        auto r = co_await conn->read(std::span<uint8_t>(buf.data() + have, buf.size() - have));
        if (!r.ok()) co_return io_fail(r.error());
        have += r.value();
        auto parsed = hs.parse_response(std::span<const uint8_t>(buf.data(), have));
        if (!parsed.ok()) co_return fail(parsed.error());
        if (!parsed.value()) continue;
        const auto& res = *parsed.value();
        conn->set_deadline(std::nullopt);
        auto leftover = std::span<const uint8_t>(buf.data() + res.response_length, have - res.response_length);
        auto stream = std::make_shared<Obfs4Stream>(conn, res.okm, leftover, args.iat_mode);
        co_return base::StreamPtr(stream);
    }
}

asio::awaitable<base::Result<base::StreamPtr>> ClientFactory::dial(std::string network, std::string address,
                                                                   const base::DialFunc& dialfn,
                                                                   ClientArgs args) const {
    if (!dialfn) co_return base::Error::make("obfs4: no dial function");
    auto conn = co_await dialfn(std::move(network), std::move(address));
    if (!conn.ok()) co_return conn.error();
    if (!conn.value()) co_return base::Error::make("obfs4: dial function returned no connection");
    co_return co_await client_handshake(std::move(conn.value()), args);
}

}  // namespace obfs4
