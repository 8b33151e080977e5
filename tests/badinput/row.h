// One row of the bad-input table, and the checks that run a row against
// the component that takes its input.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "badinput/harness.h"

namespace badinput {

enum class Area {
    kCommandLine,
    kCertificate,
    kSocksStream,
    kSocksDatagram,
    kKcpDatagram,
    kObfs4Reply,
    kObfs4Frame,
    kDatagramFrame
};

struct Row {
    std::string name;
    Area area;
    std::string want;                       // the exact error; "{client}" stands for the SOCKS client's address
    std::vector<std::string> args = {};     // the command line; a certificate row passes its own after -c
    Bytes bytes = {};                       // SOCKS bytes, a UDP datagram, datagram frames
    Bytes reply = {};                       // what a SOCKS client hears before the server closes
    Bytes (*kcp)(uint32_t conv) = nullptr;  // a KCP datagram for the session's conversation
    Bridge::Script script = {};             // what the obfs4 bridge answers
    std::string out = {};                   // what a datagram frame reader prints on standard output
};

inline void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

// The datagram-frame reader's report of a frame too long for its buffer.
inline const std::string kOversized = "Recovered panic: frame length 65535 exceeds datagram buffer capacity 65507";

// The frame hopping mode puts around one datagram.
Bytes frame_of(const std::string& s);

// Each feeds the row's input to its component, expects the row's error and
// then shows the component still serving.
void expect_fatal_exit(const std::vector<std::string>& args, const std::string& want);
void socks_stream(const Row& row);
void socks_datagram(const Row& row);
void kcp_datagram(const Row& row);
void obfs4_reply(const Row& row);
void obfs4_frame(const Row& row);
void datagram_frame(const Row& row);

}  // namespace badinput
