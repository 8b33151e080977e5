// Bad input from everywhere the program takes it, one row each: the command
// line, certificates, a SOCKS client's bytes, the datagrams of a UDP
// association, KCP datagrams, obfs4 handshake replies, obfs4 frames and the
// datagram frames of hopping mode. Every row states the exact error the input
// gets, and then shows that the component goes on serving: what it accepted
// before is intact and a good peer after it is served. The command line and
// the certificate are read once at start, so there serving means ending
// cleanly: status 1 with that error as the fatal line, never a crash.
#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "badinput/row.h"
#include "bridge/dialer.h"
#include "cmd/client/options.h"
#include "obfs4/elligator/elligator.h"
#include "support/case_name.h"

namespace badinput {
namespace {

// The good certificate that the certificate rows cut or alter. It has 70 base64 characters, which
// decode to 52 bytes: a 20-byte node id and a 32-byte public key. The error texts below follow
// from these sizes.
const std::string kCert = Identity::make(1).cert();
// Shared by the three hopping mode rows whose stream ends inside a frame.
constexpr const char* kFrameErr = "read err on 127.0.0.1:1111 from 127.0.0.2:2222: unexpected EOF";

// The certificate has to stay the second argument: the certificate case of the test reads it back
// as args[1].
std::vector<std::string> with_cert(std::string cert) { return {"-c", std::move(cert), "-p", "0"}; }

// Takes the value first and the count second. The parentheses matter: braces would make a list of
// two elements instead of n copies.
Bytes repeat(uint8_t b, size_t n) { return Bytes(n, b); }

// A KCP segment header and its data.
Bytes segment(uint32_t conv, uint8_t cmd, uint8_t frg, uint32_t sn, uint32_t len, const Bytes& data) {
    // The header takes 24 octets and starts as zeros, so the fields not set below stay 0. `len` is
    // written as given and never compared with data.size(), which lets a row announce more data
    // than it carries.
    Bytes out(24 + data.size());
    std::copy(data.begin(), data.end(), out.begin() + 24);
    // Low octet first: 1501, which is 0x5dd, becomes dd 05 00 00.
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; i++) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    put32(0, conv);
    out[4] = cmd;
    out[5] = frg;
    out[6] = 32;  // wnd
    put32(12, sn);
    put32(20, len);
    return out;
}

// The bridge's reply around a chosen Y' and AUTH, with a mark and MAC that
// are right unless `bad_mac`.
Bytes reply_with(Bridge& b, const Bytes& repr, const Bytes& auth, size_t pad, bool bad_mac) {
    // With a 32-byte representative, a 32-byte AUTH and a pad of 200, the mark starts at offset
    // 264.
    Bytes out = cat({repr, auth, repeat(0x61, pad)});
    auto m = b.mark(repr);
    out.insert(out.end(), m.begin(), m.end());
    // The MAC covers all that is in `out` by now, the mark included, so it can only be computed
    // after the mark is appended. The mark itself is made from the representative alone.
    auto mac = b.mac(out);
    if (bad_mac) mac[0] ^= 1;
    out.insert(out.end(), mac.begin(), mac.end());
    return out;
}

// A representative of a key of our own, so only AUTH can give the lie away.
Bytes some_representative() {
    auto k = obfs4::generate_session_key();
    return Bytes(k.representative.begin(), k.representative.end());
}

// What the bridge sends first on every frame row: a good frame, whose
// payload must reach the reader before the bad bytes end the stream.
Bytes honest_then_before(Bridge& b) { return cat({b.honest_reply(), b.packet(0, text_bytes("before"))}); }

// The table is built on the first call and kept. Rows are filled by position: name, area, expected
// error, command line arguments, octets to send, octets expected back, a function that makes a KCP
// datagram from the conversation number, a function that drives the bridge, and the expected
// standard output. Empty braces and nullptr hold the place of fields a row does not need, and
// trailing ones are left out.
const std::vector<Row>& rows() {
    static const std::vector<Row> kAll = [] {
        std::vector<Row> r;
        auto add = [&](Row row) { r.push_back(std::move(row)); };
        using A = Area;

        // The command line.
        add({"negative port count",
             A::kCommandLine,
             "error parsing flags: invalid value \"-1\" for flag -pc: parse error",
             {"-pc", "-1"}});
        add({"port count not a number",
             A::kCommandLine,
             "error parsing flags: invalid value \"ten\" for flag -pc: parse error",
             {"-pc", "ten"}});
        // Twenty nines are all digits, so this is no parse error, but the value is above
        // 18446744073709551615, the largest that 64 bits hold.
        add({"seed past 64 bits",
             A::kCommandLine,
             "error parsing flags: invalid value \"99999999999999999999\" for flag -ps: value out of range",
             {"-ps", "99999999999999999999"}});
        // The leading 5 is not taken on its own: the whole value has to be a number.
        add({"hop seconds with a trailing letter",
             A::kCommandLine,
             "error parsing flags: invalid value \"5s\" for flag -m: parse error",
             {"-m", "5s"}});
        add({"unknown option",
             A::kCommandLine,
             "error parsing flags: flag provided but not defined: -socks",
             {"-socks", "1080"}});
        // The option is the last argument, so nothing follows that could be its value.
        add({"option without its value", A::kCommandLine, "error parsing flags: flag needs an argument: -c", {"-c"}});
        // Name and value are one argument joined by an equals sign. The expected wording differs
        // from that of the number options: "invalid boolean value", and no "flag" before the name.
        add({"boolean given a word",
             A::kCommandLine,
             "error parsing flags: invalid boolean value \"yes\" for -kcp: parse error",
             {"-kcp=yes"}});
        add({"three dashes", A::kCommandLine, "error parsing flags: bad flag syntax: ---p", {"---p", "1"}});
        // Nothing stands between the dash and the equals sign, so the option has no name.
        add({"a dash and an equals sign", A::kCommandLine, "error parsing flags: bad flag syntax: -=1", {"-=1"}});
        // One remote against two certificates. Both certificates are good and the options parse,
        // so the count is all that is wrong and the error lacks the "error parsing flags" prefix.
        add({"more certificates than remotes",
             A::kCommandLine,
             "number of obfs4 remotes must match number of obfs4 certs",
             {"-r", "127.0.0.1", "-c", kCert + "," + kCert}});

        // Certificates, as -c gives them to SOCKS mode.
        add({"empty certificate", A::kCertificate, "cert length 0 is invalid", with_cert("")});
        // The length in the error is worked out from the character count: 69 characters of 6 bits
        // are 414 bits, or 51 whole bytes.
        add({"certificate one character short", A::kCertificate, "cert length 51 is invalid",
             with_cert(kCert.substr(1))});
        // Two padding characters make 72, which counts as 54 bytes, so the length is refused
        // before the padding is looked at.
        add({"padded certificate", A::kCertificate, "cert length 54 is invalid", with_cert(kCert + "==")});
        // One character is swapped for another, so the total stays 70 and the length check passes.
        // Positions count from 0, which makes the star byte 10.
        add({"character outside the alphabet", A::kCertificate, "illegal base64 data at input byte 10",
             with_cert(kCert.substr(0, 10) + "*" + kCert.substr(11))});
        // 68 characters and two of padding make 70 again, so this one gets past the length check
        // and fails at the first padding character.
        add({"padding inside 70 characters", A::kCertificate, "illegal base64 data at input byte 68",
             with_cert(kCert.substr(0, 68) + "==")});
        // The four line breaks count towards the 70 characters but decode to nothing. The 66 that
        // remain give 49 bytes, and 49 less the 20 of the node id leaves a key of 29.
        add({"line breaks shorten the key", A::kCertificate, "ntor: Invalid Curve25519 public key length: 29",
             with_cert(kCert.substr(0, 66) + "\n\r\n\n")});
        // Again 70 characters, but only 20 of them carry data: 120 bits, or 15 bytes.
        add({"line breaks leave no node id", A::kCertificate,
             "cert decodes to 15 bytes, fewer than the 20-byte node id",
             with_cert(kCert.substr(0, 20) + std::string(50, '\n'))});

        // A SOCKS client's bytes; after them the client shuts down its sending side.
        add({"first octet 6",
             A::kSocksStream,
             "socks5 read {client} \"check version\":error socks protocol version: 6",
             {},
             hex_bytes("06")});
        // In this group a read that gets no octet at all ends in "EOF", and one that gets some but
        // too few ends in "unexpected EOF". The row sends nothing, so the very first read gets the
        // former.
        add({"closes at once", A::kSocksStream, "socks5 read {client} \"check version\":EOF"});
        add({"greeting ends before its method count", A::kSocksStream, "EOF", {}, hex_bytes("05")});
        // Three methods are announced and one is sent.
        add({"method list cut short", A::kSocksStream, "unexpected EOF", {}, hex_bytes("05 03 00")});
        add({"offers only username and password",
             A::kSocksStream,
             "socks5  {client} authentication:don't support this method USERNAME_PASSWORD",
             {},
             hex_bytes("05 01 02"),
             hex_bytes("05 ff")});
        // The error is compared letter for letter, so this string has to keep the spelling the
        // server uses.
        add({"offers an unknown method",
             A::kSocksStream,
             "socks5  {client} authentication:unknown mehotd 0x80",
             {},
             hex_bytes("05 01 80"),
             hex_bytes("05 ff")});
        // A count of 0 is a complete greeting, so it is answered with 05 ff and not treated as a
        // cut stream.
        add({"offers no method at all",
             A::kSocksStream,
             "socks5  {client} authentication:no authentication method offered",
             {},
             hex_bytes("05 00"),
             hex_bytes("05 ff")});
        // The greeting is answered with 05 00 and nothing follows: a failure before the three
        // header octets are in gets no reply. The text says socks0 because the request's version
        // was never read.
        add({"ends after its greeting",
             A::kSocksStream,
             "socks0 read {client} \"process request ver,cmd,rsv\":EOF",
             {},
             hex_bytes("05 01 00"),
             hex_bytes("05 00")});
        add({"request cut inside its header",
             A::kSocksStream,
             "socks0 read {client} \"process request ver,cmd,rsv\":unexpected EOF",
             {},
             hex_bytes("05 01 00 05 01"),
             hex_bytes("05 00")});
        // From here on the header is complete, so the client gets a failure reply after 05 00. Its
        // second octet is the status, 01 here, and its address is IPv4 with address and port all
        // zero, whatever type the request used.
        add({"request without an address type",
             A::kSocksStream,
             "socks5 read  dest address type:EOF",
             {},
             hex_bytes("05 01 00 05 01 00"),
             hex_bytes("05 00 05 01 00 01 00 00 00 00 00 00")});
        add({"address type 2",
             A::kSocksStream,
             "socks5   \"dest address\":unknown address type:0x2",
             {},
             hex_bytes("05 01 00 05 01 00 02 7f 00 00 01 00 50"),
             hex_bytes("05 00 05 08 00 01 00 00 00 00 00 00")});
        // The greeting says 5 and the request says 7: the request's version is checked separately
        // and answered with status 09.
        add({"request version 7",
             A::kSocksStream,
             "error socks protocol version: 7",
             {},
             hex_bytes("05 01 00 07 01 00 01 7f 00 00 01 00 50"),
             hex_bytes("05 00 05 09 00 01 00 00 00 00 00 00")});
        add({"IPv4 address cut short",
             A::kSocksStream,
             "unexpected EOF",
             {},
             hex_bytes("05 01 00 05 01 00 01 7f 00"),
             hex_bytes("05 00 05 01 00 01 00 00 00 00 00 00")});
        // Eight of the 16 octets are sent. The reply still carries an IPv4 address.
        add({"IPv6 address cut short",
             A::kSocksStream,
             "unexpected EOF",
             {},
             hex_bytes("05 01 00 05 01 00 04 00 00 00 00 00 00 00 00"),
             hex_bytes("05 00 05 01 00 01 00 00 00 00 00 00")});
        // The length octet 0a promises ten characters and three arrive.
        add({"name shorter than its length",
             A::kSocksStream,
             "unexpected EOF",
             {},
             cat({hex_bytes("05 01 00 05 01 00 03 0a"), text_bytes("abc")}),
             hex_bytes("05 00 05 01 00 01 00 00 00 00 00 00")});
        add({"request cut inside its port",
             A::kSocksStream,
             "socks5 read  client dest port:unexpected EOF",
             {},
             hex_bytes("05 01 00 05 01 00 01 7f 00 00 01 00"),
             hex_bytes("05 00 05 01 00 01 00 00 00 00 00 00")});
        add({"unknown command 9",
             A::kSocksStream,
             "socks5  {client} \"process request\":unknown command:0x9",
             {},
             hex_bytes("05 01 00 05 09 00 01 7f 00 00 01 00 50"),
             hex_bytes("05 00 05 07 00 01 00 00 00 00 00 00")});
        // Needs a machine where nothing listens on port 1 of the loopback address. The refused
        // dial is answered with status 04.
        add({"CONNECT to a port nobody listens on",
             A::kSocksStream,
             "dial tcp 127.0.0.1:1: connect: connection refused",
             {},
             hex_bytes("05 01 00 05 01 00 01 7f 00 00 01 00 01"),
             hex_bytes("05 00 05 04 00 01 00 00 00 00 00 00")});
        // The terminating zero is there, but only after 300 characters, past the limit of 255.
        // SOCKS4 replies are eight octets that start with 00, and 5b is 91, the refusal.
        add({"SOCKS4 user id without an end",
             A::kSocksStream,
             "socks4 read  \"process request useless header \":"
             "socks4 field longer than 255 octets without its terminating NULL",
             {},
             cat({hex_bytes("04 01 00 50 7f 00 00 01"), repeat('u', 300), hex_bytes("00")}),
             hex_bytes("00 5b 00 00 00 00 00 00")});
        add({"SOCKS4 IP cut short",
             A::kSocksStream,
             "socks4 read  \"process request dest ip\":unexpected EOF",
             {},
             hex_bytes("04 01 00 50 7f 00"),
             hex_bytes("00 5b 00 00 00 00 00 00")});
        // The last 00 is an empty user id, so the request is complete and only its command is
        // wrong.
        add({"SOCKS4 unknown command",
             A::kSocksStream,
             "socks4  {client} \"process request\":unknown command:0x9",
             {},
             hex_bytes("04 09 00 50 7f 00 00 01 00"),
             hex_bytes("00 5b 00 00 00 00 00 00")});

        // Datagrams from the client of a UDP association.
        add({"UDP datagram of two octets",
             A::kSocksDatagram,
             "socks5 udp datagram of 2 octets is shorter than its 3-octet header",
             {},
             hex_bytes("00 00")});
        // Three octets are just enough for the header check, so the failure moves on to the
        // address type.
        add({"UDP header without an address",
             A::kSocksDatagram,
             "socks5 read  dest address type:EOF",
             {},
             hex_bytes("00 00 00")});
        add({"UDP address type 5",
             A::kSocksDatagram,
             "socks5   \"dest address\":unknown address type:0x5",
             {},
             hex_bytes("00 00 00 05 7f 00 00 01 00 35 61")});
        add({"UDP IPv4 address cut short", A::kSocksDatagram, "unexpected EOF", {}, hex_bytes("00 00 00 01 7f 00")});
        add({"UDP address without a port",
             A::kSocksDatagram,
             "socks5 read  client dest port:EOF",
             {},
             hex_bytes("00 00 00 01 7f 00 00 01")});
        // The name's length octet is 0x20, so 32 characters are promised and three are there.
        add({"UDP name longer than the datagram",
             A::kSocksDatagram,
             "unexpected EOF",
             {},
             cat({hex_bytes("00 00 00 03 20"), text_bytes("abc")})});

        // KCP datagrams to a session, from its peer's address. The session
        // drops what its engine refuses; the engine's verdict names why.
        add({"KCP datagram shorter than a header", A::kKcpDatagram, "too_short", {}, {}, {}, [](uint32_t) {
                 // Ten octets cannot hold the 24 of a segment header.
                 return repeat(0x51, 10);
             }});
        add({"KCP segment of another conversation", A::kKcpDatagram, "bad_conv", {}, {}, {}, [](uint32_t conv) {
                 // All but the conversation number is in order, so no other check can be the one
                 // that refuses it.
                 return segment(conv + 1, 81, 0, 0, 1, {0x41});
             }});
        add({"KCP command 80", A::kKcpDatagram, "bad_cmd", {}, {}, {}, [](uint32_t conv) {
                 // One below 81, the lowest command KCP defines.
                 return segment(conv, 80, 0, 0, 0, {});
             }});
        add({"KCP data past the datagram", A::kKcpDatagram, "bad_len", {}, {}, {}, [](uint32_t conv) {
                 // The header announces 100 octets of data and ten follow it.
                 return segment(conv, 81, 0, 0, 100, repeat(0x42, 10));
             }});
        add({"KCP segment larger than a buffer", A::kKcpDatagram, "bad_len", {}, {}, {}, [](uint32_t conv) {
                 // Here the announced data is all present, so bad_len comes from the size itself,
                 // not from missing octets as in the row above.
                 return segment(conv, 81, 0, 0, 1501, repeat(0x43, 1501));
             }});
        add({"KCP message of 33 fragments", A::kKcpDatagram, "bad_frg", {}, {}, {}, [](uint32_t conv) {
                 // The field holds how many fragments still follow this one, so 32 announces a
                 // message of 33.
                 return segment(conv, 81, 32, 0, 1, {0x44});
             }});
        add({"KCP bytes after the last segment", A::kKcpDatagram, "trailing", {}, {}, {}, [](uint32_t conv) {
                 // The first segment is good and has no data. The ten octets left over are too few
                 // for another header.
                 return cat({segment(conv, 84, 0, 0, 0, {}), repeat(0x45, 10)});
             }});

        // obfs4 handshake replies.
        add({"reply of random bytes",
             A::kObfs4Reply,
             "obfs4 handshake: server mark not found in the first 8192 bytes",
             {},
             {},
             {},
             nullptr,
             [](Bridge& b) {
                 // Fills the handshake to its largest size, so that the client gives up on the
                 // mark instead of waiting for more bytes.
                 Bytes noise(obfs4::kMaxHandshakeLength);
                 randombytes_buf(noise.data(), noise.size());
                 b.send(noise);
             }});
        // The AUTH made of sevens is wrong as well, yet the expected error names the MAC: that is
        // checked first.
        add({"reply with a wrong MAC",
             A::kObfs4Reply,
             "obfs4 handshake: server MAC mismatch",
             {},
             {},
             {},
             nullptr,
             [](Bridge& b) { b.send(reply_with(b, some_representative(), repeat(7, 32), 200, true)); }});
        // The same reply with a good MAC, so the client gets as far as AUTH.
        add({"reply from a server without the key",
             A::kObfs4Reply,
             "obfs4 handshake: server AUTH mismatch (the server does not hold the certificate's key)",
             {},
             {},
             {},
             nullptr,
             [](Bridge& b) { b.send(reply_with(b, some_representative(), repeat(7, 32), 200, false)); }});
        add({"reply with a low-order key",
             A::kObfs4Reply,
             "obfs4 handshake: ntor key exchange failed",
             {},
             {},
             {},
             nullptr,
             [](Bridge& b) {
                 // The representative of u = 0, the point of order two.
                 std::array<uint8_t, 32> zero{}, repr{};
                 // Without a representative the row could not send the key it is about, so the run
                 // stops here.
                 if (!obfs4::public_to_representative(zero, false, 0, repr)) std::abort();
                 b.send(reply_with(b, Bytes(repr.begin(), repr.end()), repeat(7, 32), 200, false));
             }});
        // 32 + 32 + 8150 puts the mark at offset 8214, beyond the 8192 bytes that are searched.
        add({"reply whose mark lies past the limit",
             A::kObfs4Reply,
             "obfs4 handshake: server mark not found in the first 8192 bytes",
             {},
             {},
             {},
             nullptr,
             [](Bridge& b) { b.send(reply_with(b, some_representative(), repeat(7, 32), 8150, false)); }});
        add({"reply marked for another bridge",
             A::kObfs4Reply,
             "obfs4 handshake: server mark not found in the first 8192 bytes",
             {},
             {},
             {},
             nullptr,
             [](Bridge& b) {
                 // Mark and MAC are made by a bridge with another identity, so the client does not
                 // find the mark it looks for. The filler after the reply takes the total past the
                 // limit, which ends the search.
                 Bridge other(Identity::make(9), {});
                 auto reply = reply_with(other, some_representative(), repeat(7, 32), 200, false);
                 b.send(cat({reply, repeat(0x33, obfs4::kMaxHandshakeLength)}));
             }});
        add({"half a reply, then the end", A::kObfs4Reply, "obfs4 handshake: EOF", {}, {}, {}, nullptr, [](Bridge& b) {
                 auto full = b.honest_reply();
                 // 70 bytes are the representative, AUTH and six bytes more. The end of the stream
                 // is reported as a plain EOF here, although part of the reply has arrived.
                 b.send(Bytes(full.begin(), full.begin() + 70));
                 b.hang_up();
             }});

        // obfs4 frames after a good handshake and one good frame.
        add({"frame length below a tag",
             A::kObfs4Frame,
             "obfs4: invalid frame length 5 (allowed 16 to 1446)",
             {},
             {},
             {},
             nullptr,
             [](Bridge& b) {
                 // The list in braces is evaluated from left to right, so the good frame is made
                 // before the bad length. That order counts, because obfs4 numbers its frames. The
                 // 40 bytes behind the length keep the stream from looking merely cut short.
                 b.send(cat({honest_then_before(b), b.length_field(5), repeat(0, 40)}));
             }});
        add({"frame length past a segment",
             A::kObfs4Frame,
             "obfs4: invalid frame length 1447 (allowed 16 to 1446)",
             {},
             {},
             {},
             nullptr,
             [](Bridge& b) {
                 // One more than the largest length allowed.
                 b.send(cat({honest_then_before(b), b.length_field(1447), repeat(0, 40)}));
             }});
        add({"frame tampered with",
             A::kObfs4Frame,
             "obfs4: frame failed authentication",
             {},
             {},
             {},
             nullptr,
             [](Bridge& b) {
                 auto head = honest_then_before(b);
                 auto bad = b.packet(0, text_bytes("tampered"));
                 // One flipped bit in the last byte leaves the length field as it was, so the
                 // frame is read whole and fails only when it is opened.
                 bad.back() ^= 0x80;
                 b.send(cat({head, bad}));
             }});
        add({"packet shorter than its header",
             A::kObfs4Frame,
             "obfs4: malformed packet: 2 bytes, shorter than its header",
             {},
             {},
             {},
             nullptr,
             [](Bridge& b) {
                 auto head = honest_then_before(b);
                 // The two bytes are sealed properly, so the frame authenticates and the fault
                 // shows only in the packet inside it.
                 b.send(cat({head, b.seal(Bytes{0, 0})}));
             }});
        add({"packet payload past its end",
             A::kObfs4Frame,
             "obfs4: malformed packet: payload length 500 in a packet of 13 bytes",
             {},
             {},
             {},
             nullptr,
             [](Bridge& b) {
                 auto head = honest_then_before(b);
                 // The header is a type octet and a two-octet length: 01 f4 is 500. Three octets
                 // of header and ten of payload make the 13 in the error.
                 b.send(cat({head, b.seal(cat({hex_bytes("00 01 f4"), repeat(0x62, 10)}))}));
             }});
        add({"frame cut by the end of the stream",
             A::kObfs4Frame,
             "unexpected EOF",
             {},
             {},
             {},
             nullptr,
             [](Bridge& b) {
                 auto head = honest_then_before(b);
                 auto next = b.packet(0, text_bytes("never whole"));
                 b.send(cat({head, Bytes(next.begin(), next.begin() + 10)}));
                 // The hang-up is what turns the missing bytes into an error; with the stream
                 // still open, the reader would have to wait for them.
                 b.hang_up();
             }});

        // Datagram frames of hopping mode inside an obfs4 stream, each after
        // a good frame that must come out first.
        add({"datagram frame cut in its length", A::kDatagramFrame, kFrameErr, {}, cat({frame_of("first"), {0x05}})});
        // The length octets are 16 or 4096 depending on the byte order, and either is more than
        // the five octets of "short".
        add({"datagram frame cut in its datagram",
             A::kDatagramFrame,
             kFrameErr,
             {},
             cat({frame_of("first"), hex_bytes("10 00"), text_bytes("short")})});
        // A frame too long for the buffer is not an error: it is reported on
        // standard output and read past.
        add({"datagram longer than any datagram",
             A::kDatagramFrame,
             kOversized,
             {},
             cat({frame_of("first"), hex_bytes("ff ff"), repeat('z', 65535), frame_of("good")}),
             {},
             nullptr,
             {},
             kOversized + "\n"});
        // The oversized frame is reported although only 100 of its 65535 octets arrive, so both
        // the report and the error are expected.
        add({"oversized datagram cut short",
             A::kDatagramFrame,
             kFrameErr,
             {},
             cat({frame_of("first"), hex_bytes("ff ff"), repeat('z', 100)}),
             {},
             nullptr,
             {},
             kOversized + "\n"});
        return r;
    }();
    return kAll;
}

class BadInput : public ::testing::TestWithParam<Row> {};

// The command line and certificate rows are judged twice: by the error value inside this process,
// then by expect_fatal_exit with the same arguments and text. The other areas each have a helper
// that takes the whole row. There is no default case, so a new Area without a case here would pass
// with nothing checked.
TEST_P(BadInput, GetsItsErrorAndServingGoesOn) {
    const Row& row = GetParam();
    switch (row.area) {
        case Area::kCommandLine: {
            // The rows hold only the options, so the program name is put in front of them.
            std::vector<std::string> argv{"corvane-client"};
            argv.insert(argv.end(), row.args.begin(), row.args.end());
            auto got = cmd::prepare(argv, [](std::string_view) {});
            // Has to be an ASSERT: it leaves the test before error() is read from a result that
            // holds none.
            ASSERT_FALSE(got.ok());
            EXPECT_EQ(got.error().text(), row.want);
            expect_fatal_exit(row.args, row.want);
            break;
        }
        case Area::kCertificate: {
            auto got = bridge::new_dialer_from_cert(row.args[1]);
            ASSERT_FALSE(got.ok());
            EXPECT_EQ(got.error().text(), row.want);
            expect_fatal_exit(row.args, row.want);
            break;
        }
        case Area::kSocksStream: socks_stream(row); break;
        case Area::kSocksDatagram: socks_datagram(row); break;
        case Area::kKcpDatagram: kcp_datagram(row); break;
        case Area::kObfs4Reply: obfs4_reply(row); break;
        case Area::kObfs4Frame: obfs4_frame(row); break;
        case Area::kDatagramFrame: datagram_frame(row); break;
    }
}

// row_name turns each row into the name of its test. GoogleTest wants those names to be unique
// within the suite, so two rows must not end up with the same one.
INSTANTIATE_TEST_SUITE_P(Table, BadInput, ::testing::ValuesIn(rows()), testsupport::row_name<Row>);

}  // namespace
}  // namespace badinput
