// The far end of every measurement: a TCP service that the obfs4proxy server
// forwards each tunnelled connection to. The first 9 bytes of a connection
// say what it is for:
//
//   +------+---------------------------+
//   | op   | count, little-endian u64  |
//   +------+---------------------------+
//     'U'  the service reads `count` bytes of the pattern, checks every one,
//          then answers one byte: 'K' when all matched, 'X' otherwise
//     'D'  the service sends `count` bytes of the pattern
//     'E'  the service echoes whatever comes until EOF (count is ignored)
//
// A raw service skips the header and echoes from the first byte: in front of
// hopping mode it returns every length-framed datagram as it came.
//
// The pattern is a fixed pseudo-random block repeated, so a relay that loses,
// reorders or corrupts bytes is caught at memcmp speed instead of passing as
// a fast result.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <thread>

#include "base/error.h"
#include "net.h"

namespace wholebench {

enum class Op : uint8_t { kUpload = 'U', kDownload = 'D', kEcho = 'E' };
constexpr size_t kHeaderSize = 9;
constexpr uint8_t kUploadOk = 'K';
constexpr uint8_t kUploadCorrupt = 'X';

std::array<uint8_t, kHeaderSize> header(Op op, uint64_t count);

// Stream offset i carries block()[i % size].
class Pattern {
public:
    static constexpr size_t kSize = 1 << 20;
    static const Pattern& get();
    // The bytes at stream offset `offset` up to the end of the block.
    std::span<const uint8_t> at(uint64_t offset) const;
    // Fills `into` with what the pattern holds at `offset`.
    void fill(uint64_t offset, std::span<uint8_t> into) const;
    // True when `data` is what the pattern holds at `offset`.
    bool matches(uint64_t offset, std::span<const uint8_t> data) const;

private:
    Pattern();
    std::unique_ptr<uint8_t[]> block_;
};

// Sends `count` bytes of the pattern from offset 0.
base::Error send_pattern(int fd, uint64_t count);
// Reads `count` bytes and checks them against the pattern.
base::Error recv_pattern(int fd, uint64_t count);

class Service {
public:
    static base::Result<std::unique_ptr<Service>> start(bool raw_echo = false);
    ~Service();

    int port() const { return port_; }
    // Connections being served right now.
    int active() const { return state_->active.load(); }

    struct State {
        std::atomic<int> active{0};
        std::atomic<bool> closing{false};
        bool raw_echo = false;
    };

private:
    Service() = default;
    void accept_loop();

    Fd listener_;
    int port_ = 0;
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::thread acceptor_;
};

}  // namespace wholebench
