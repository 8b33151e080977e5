// One row of the bad-input table, and the checks that run a row against
// the component that takes its input.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "badinput/harness.h"

namespace badinput {

enum class Area { CommandLine, Certificate, SocksStream, SocksDatagram, KcpDatagram, Obfs4Reply, Obfs4Frame, DatagramFrame };

struct Row {
    std::string name;
    Area area;
    std::string want;  // the exact error; "{client}" stands for the SOCKS client's address
    std::vector<std::string> args = {};          // the command line; a certificate row passes its own after -c
    Bytes bytes = {};                            // SOCKS bytes, a UDP datagram, datagram frames
    Bytes reply = {};                            // what a SOCKS client hears before the server closes
    Bytes (*kcp)(uint32_t conv) = nullptr;       // a KCP datagram for the session's conversation
    Bridge::Script script = {};                  // what the obfs4 bridge answers
    std::string out = {};                        // what a datagram frame reader prints on standard output
};

inline void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

// The datagram-frame reader's report of a frame too long for its buffer.
inline const std::string kOversized = "Recovered panic: frame length 65535 exceeds datagram buffer capacity 65507";

// The frame hopping mode puts around one datagram.
Bytes frameOf(const std::string& s);

// Each feeds the row's input to its component, expects the row's error and
// then shows the component still serving.
void expectFatalExit(const std::vector<std::string>& args, const std::string& want);
void socksStream(const Row& row);
void socksDatagram(const Row& row);
void kcpDatagram(const Row& row);
void obfs4Reply(const Row& row);
void obfs4Frame(const Row& row);
void datagramFrame(const Row& row);

}  // namespace badinput
