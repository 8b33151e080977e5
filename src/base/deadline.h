// Go-style deadlines on top of Asio cancellation: one OpDeadline per direction
// of a stream. While an operation is pending its cancellation slot is bound to
// the deadline, so moving the deadline (into the past, say) reaches an
// operation that is already waiting.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/steady_timer.hpp>

#include <memory>

#include "base/stream.h"

namespace base {

class OpDeadline {
public:
    explicit OpDeadline(const asio::any_io_executor& ex);
    ~OpDeadline();
    OpDeadline(const OpDeadline&) = delete;
    OpDeadline& operator=(const OpDeadline&) = delete;

    void set(Deadline d);
    // True when the deadline has passed already: fail before starting.
    bool passed() const;
    // Starts guarding one operation; bind the slot to it.
    asio::cancellation_slot begin();
    // Stops guarding; true when the deadline cancelled the operation.
    bool end();

private:
    struct State;
    void arm();
    std::shared_ptr<State> st_;
};

}  // namespace base
