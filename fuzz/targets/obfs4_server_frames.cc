// What a client sends the server after its hello, decoded on the server's
// own path: a seeded client's hello goes through the server's handshake, and
// the server's end of the stream (its decoder, the frames that rode in with
// the hello first) reads the rest of the input as the client's byte stream.
// The input scripts that stream: payload, PRNG-seed and unknown packets
// sealed with the client's key, and raw bytes no key sealed; how the carrier
// cuts it; and whether the stream is read with read() or the way the relay
// reads (wait_readable, then try_read until it runs dry). Every payload
// sealed before the first raw bytes must come out intact and in order; a
// clean script ends with EOF, a tainted one with an error the relay logs (a
// frame that failed, a bad length or packet) or a stream cut inside a frame.
// A reply written afterwards must open with the client's keys.
#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <memory>

#include "base/runtime.h"
#include "drive.h"
#include "obfs4/handshake.h"
#include "obfs4/server_handshake.h"
#include "obfs4/stream.h"
#include "obfs4/test_server.h"

namespace {

const obfs4::ServerIdentity& identity() {
    static const obfs4::ServerIdentity kId = [] {
        if (sodium_init() < 0) std::abort();
        obfs4::NodeId node{};
        obfs4::Key32 priv{};
        obfs4::DrbgSeed seed{};
        for (size_t i = 0; i < node.size(); i++) node[i] = static_cast<uint8_t>(0x11 + i);
        for (size_t i = 0; i < priv.size(); i++) priv[i] = static_cast<uint8_t>(0x37 + i);
        for (size_t i = 0; i < seed.size(); i++) seed[i] = static_cast<uint8_t>(0x5c + i);
        return obfs4::ServerIdentity::from_parts(node, priv, seed);
    }();
    return kId;
}

constexpr int64_t kEpochHour = 493100;
constexpr int64_t kNow = kEpochHour * 3600 + 600;

// The client's connection as the server has it: a TCP stream says when it
// is readable, so the relay's way of reading applies. Everything it will
// ever hold is there already, so it is always readable.
class Carrier : public base::Stream {
public:
    explicit Carrier(std::vector<std::vector<uint8_t>> chunks) : chunks_(chunks.begin(), chunks.end()) {}

    asio::awaitable<base::Result<size_t>> read(std::span<uint8_t> buf) override { co_return try_read(buf); }
    asio::awaitable<base::Result<size_t>> write(std::span<const uint8_t> buf) override {
        written.insert(written.end(), buf.begin(), buf.end());
        co_return buf.size();
    }
    base::Error close() override { return base::Error(); }
    base::NetAddr local_addr() const override { return {"tcp", asio::ip::make_address("127.0.0.1"), 1111}; }
    base::NetAddr remote_addr() const override { return {"tcp", asio::ip::make_address("127.0.0.2"), 2222}; }
    void set_read_deadline(base::Deadline) override {}
    void set_write_deadline(base::Deadline) override {}
    asio::any_io_executor executor() const override { return base::executor(); }

    bool reports_readable() const override { return true; }
    asio::awaitable<base::Error> wait_readable() override { co_return base::Error(); }
    base::Result<size_t> try_read(std::span<uint8_t> buf) override {
        while (!chunks_.empty() && chunks_.front().empty()) chunks_.pop_front();
        if (chunks_.empty()) return base::ErrEOF();
        if (buf.empty()) return size_t{0};
        auto& front = chunks_.front();
        const size_t n = std::min(buf.size(), front.size());
        std::copy_n(front.begin(), n, buf.begin());
        front.erase(front.begin(), front.begin() + static_cast<ptrdiff_t>(n));
        return n;
    }

    std::vector<uint8_t> written;

private:
    std::deque<std::vector<uint8_t>> chunks_;
};

struct Outcome {
    std::vector<uint8_t> read;
    base::Error end;
    std::vector<uint8_t> written;
};

// Either of the server's ways to read; bounded, since every read either
// takes bytes of the script or ends it, so a stream that spins shows as no end.
asio::awaitable<Outcome> drive(std::shared_ptr<obfs4::Obfs4Stream> s, std::shared_ptr<Carrier> carrier,
                               size_t read_size, bool as_relay, std::vector<uint8_t> reply) {
    Outcome o;
    std::vector<uint8_t> buf(read_size);
    for (int i = 0; i < 1 << 20; i++) {
        base::Result<size_t> r = size_t{0};
        if (as_relay) {
            if (auto err = co_await s->wait_readable()) {
                o.end = err;
                break;
            }
            r = s->try_read(buf);
        } else {
            r = co_await s->read(buf);
        }
        if (!r.ok()) {
            o.end = r.error();
            break;
        }
        // Nothing yet: the relay waits again; read() never returns empty.
        if (r.value() == 0) {
            FUZZ_CHECK(as_relay);
            continue;
        }
        FUZZ_CHECK(r.value() <= buf.size());
        o.read.insert(o.read.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.value()));
    }
    if (!reply.empty()) {
        auto w = co_await s->write(reply);
        if (w.ok()) {
            FUZZ_CHECK(w.value() == reply.size());
            o.written = carrier->written;
        }
    }
    co_return o;
}

// What the server's frames carry for the client: the seed frame of the
// handshake reply is the first, then the payload.
std::vector<uint8_t> client_reads(const obfs4::KeyMaterialBoth& okm, std::span<const uint8_t> seed_frame,
                                  std::span<const uint8_t> wire) {
    obfs4::FrameDecoder dec(obfs4::KeyMaterial(okm.data() + obfs4::kKeyMaterialLength, obfs4::kKeyMaterialLength));
    std::vector<uint8_t> all(seed_frame.begin(), seed_frame.end());
    all.insert(all.end(), wire.begin(), wire.end());
    std::span<const uint8_t> rest(all);
    std::vector<uint8_t> got;
    bool seed_seen = false;
    while (!rest.empty()) {
        auto st = dec.decode(rest);
        FUZZ_CHECK(st.ok());
        FUZZ_CHECK(st->consumed > 0);
        rest = rest.subspan(st->consumed);
        if (!st->plaintext) continue;
        auto pkt = obfs4::parse_packet(*st->plaintext);
        FUZZ_CHECK(pkt.ok());
        if (!seed_seen) FUZZ_CHECK(pkt->type == obfs4::kPacketTypePrngSeed);
        seed_seen = true;
        if (pkt->type == obfs4::kPacketTypePayload) got.insert(got.end(), pkt->payload.begin(), pkt->payload.end());
    }
    return got;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto& id = identity();
    fuzz::Input in(data, size);
    const uint8_t mode = in.u8();
    const bool as_relay = mode & 1;
    auto sizes = in.take(in.u8() % 8);
    const size_t read_size = size_t{in.u16()} % 4096 + 1;
    const size_t with_hello = in.u8() % 4;  // frames sent in the hello's write
    std::vector<uint8_t> reply(size_t{in.u16()} % 3000);
    for (size_t i = 0; i < reply.size(); i++) reply[i] = static_cast<uint8_t>(i * 13 + 1);

    // The handshake, seeded: an honest client's hello, which the server
    // must take (a seed whose key has no shared secret is of no interest).
    std::vector<uint8_t> pad(obfs4::kClientMinPadLength + in.u8(), 0x2a);
    obfs4::ClientHandshake client(id.node_id, id.public_key, obfs4test::seeded_session_key(in.take(32)), kEpochHour,
                                  pad);
    obfs4::ReplayFilter replay([] { return kNow; });
    obfs4::ServerHandshake hs(id, replay, [] { return kNow; });

    // The client's key for its direction, as it learns it from the reply;
    // the reply is made by parsing the hello, so the hello goes first.
    std::vector<uint8_t> hello(client.request().begin(), client.request().end());
    auto parsed = hs.parse_request(hello);
    if (!parsed.ok() && base::is(parsed.error(), obfs4::ErrServerNtorFailed())) return 0;
    FUZZ_CHECK(parsed.ok() && parsed.value());
    obfs4::ServerSession session = std::move(*parsed.value());
    FUZZ_CHECK(session.request_length == hello.size());
    auto back = client.parse_response(session.reply);
    FUZZ_CHECK(back.ok() && back.value());
    const obfs4::KeyMaterialBoth okm = back.value()->okm;
    FUZZ_CHECK(okm == session.okm);
    const auto seed_frame = std::span<const uint8_t>(session.reply).subspan(back.value()->response_length);

    obfs4::FrameEncoder enc(obfs4::KeyMaterial(okm.data(), obfs4::kKeyMaterialLength));
    std::vector<uint8_t> wire, expected;
    size_t leftover_len = 0;
    bool tainted = false;
    std::array<uint8_t, obfs4::kMaximumSegmentLength> frame;
    for (size_t op = 0; !in.empty() && op < 256; op++) {
        const uint8_t kind = in.u8();
        if (kind % 4 == 3) {
            auto raw = in.take(in.u8());
            wire.insert(wire.end(), raw.begin(), raw.end());
            tainted = tainted || !raw.empty();
        } else {
            const uint8_t type = kind % 4 == 0   ? obfs4::kPacketTypePayload
                                 : kind % 4 == 1 ? obfs4::kPacketTypePrngSeed
                                                 : static_cast<uint8_t>(2 + (kind >> 2));
            auto payload = in.take(in.u16() % (obfs4::kMaxPacketPayloadLength + 1));
            const size_t pad_len = in.u16() % (obfs4::kMaxPacketPayloadLength - payload.size() + 1);
            auto n = enc.encode_packet(type, payload, pad_len, frame);
            FUZZ_CHECK(n.ok());
            wire.insert(wire.end(), frame.begin(), frame.begin() + static_cast<ptrdiff_t>(n.value()));
            if (type == obfs4::kPacketTypePayload && !tainted)
                expected.insert(expected.end(), payload.begin(), payload.end());
        }
        if (op + 1 == with_hello) leftover_len = wire.size();
    }

    std::span<const uint8_t> all(wire);
    auto carrier = std::make_shared<Carrier>(fuzz::chunked(all.subspan(leftover_len), sizes));
    auto s = std::make_shared<obfs4::Obfs4Stream>(carrier, std::move(*session.encoder), std::move(*session.decoder),
                                                  id.drbg_seed, all.first(leftover_len), obfs4::IatMode::kNone);
    auto o = fuzz::run(drive(s, carrier, read_size, as_relay, reply));

    FUZZ_CHECK(o.read == expected);
    FUZZ_CHECK(bool(o.end));
    if (!tainted) FUZZ_CHECK(o.end.same(base::ErrEOF()));
    else
        FUZZ_CHECK(base::is(o.end, obfs4::ErrTagMismatch()) || base::is(o.end, obfs4::ErrFrameLength()) ||
                   base::is(o.end, obfs4::ErrPacket()) || base::is(o.end, base::ErrUnexpectedEOF()));
    if (!o.written.empty()) FUZZ_CHECK(client_reads(okm, seed_frame, o.written) == reply);
    return 0;
}
