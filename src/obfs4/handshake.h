// The client side of the obfs4 handshake, without any I/O.
//
//   request  = X' | P_C | M_C | MAC_C
//              X'    client's Elligator 2 representative (32)
//              P_C   random padding, 77 to 8128 bytes
//              M_C   HMAC-SHA256-128(B | NODEID, X')
//              MAC_C HMAC-SHA256-128(B | NODEID, X' | P_C | M_C | E)
//   response = Y' | AUTH | P_S | M_S | MAC_S, then frames
//              M_S   HMAC-SHA256-128(B | NODEID, Y')
//              MAC_S HMAC-SHA256-128(B | NODEID, Y' | AUTH | P_S | M_S | E)
//
// E is the decimal count of hours since the Unix epoch at the time of the
// request. The response is trusted only after MAC_S and then the ntor AUTH
// both check out; until then nothing in it is used but Y' and the marks.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "obfs4/elligator/elligator.h"
#include "obfs4/ntor.h"

namespace obfs4 {

inline constexpr size_t kMaxHandshakeLength = 8192;
inline constexpr size_t kMarkLength = 16;
inline constexpr size_t kMacLength = 16;
inline constexpr size_t kRepresentativeLength = 32;
inline constexpr size_t kAuthLength = 32;
inline constexpr size_t kClientHandshakeLength = kRepresentativeLength + kMarkLength + kMacLength;                // 64
inline constexpr size_t kServerHandshakeLength = kRepresentativeLength + kAuthLength + kMarkLength + kMacLength;  // 96
// The protocol document says 85, but obfs4proxy's own client pads from 77 (a
// 141-octet hello at the least): a client whose hellos never come in at
// 141-148 octets stands out from it.
inline constexpr size_t kClientMinPadLength = 77;
inline constexpr size_t kClientMaxPadLength = kMaxHandshakeLength - kClientHandshakeLength;  // 8128
inline constexpr size_t kOkmLength = 144;

using KeyMaterialBoth = std::array<uint8_t, kOkmLength>;

const base::Error& ErrMarkNotFound();  // no M_S in the first 8192 bytes
const base::Error& ErrMacMismatch();   // MAC_S does not match
const base::Error& ErrNtorFailed();    // a shared secret came out all zero
const base::Error& ErrAuthMismatch();  // the server does not hold the certificate's key

// Hours since the Unix epoch, now.
int64_t epoch_hour_now();
// A padding length drawn uniformly from [77, 8128].
size_t random_client_pad_length();

struct HandshakeResult {
    size_t response_length;  // bytes of the response; frames follow them
    KeyMaterialBoth okm;     // client-to-server half first, then server-to-client
};

class ClientHandshake {
public:
    // `padding` is P_C as sent (77 to 8128 bytes; the content is free).
    // `exp_bx`, when given, is EXP(B,x) for this session key and server key.
    ClientHandshake(const NodeId& node_id, const Key32& server_key, const SessionKey& session, int64_t epoch_hour,
                    std::span<const uint8_t> padding, const std::optional<Key32>& exp_bx = std::nullopt);
    ~ClientHandshake();
    ClientHandshake(const ClientHandshake&) = delete;
    ClientHandshake& operator=(const ClientHandshake&) = delete;

    std::span<const uint8_t> request() const { return request_; }

    // Looks at everything received so far (from its first byte). No value and
    // no error: more bytes are needed.
    base::Result<std::optional<HandshakeResult>> parse_response(std::span<const uint8_t> received);

private:
    std::array<uint8_t, 16> mac16(std::span<const uint8_t> a, std::span<const uint8_t> b = {}) const;

    NodeId node_id_;
    Key32 server_key_;
    SessionKey session_;
    std::optional<Key32> exp_bx_;
    std::string epoch_;
    std::array<uint8_t, 52> mac_key_;  // B | NODEID
    std::vector<uint8_t> request_;
};

}  // namespace obfs4
