#include "base/deadline.h"

namespace base {

using Clock = std::chrono::steady_clock;

struct OpDeadline::State {
    explicit State(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    asio::cancellation_signal signal;
    Deadline deadline;
    bool pending = false;
    bool fired = false;
    uint64_t generation = 0;
};

OpDeadline::OpDeadline(const asio::any_io_executor& ex) : st_(std::make_shared<State>(ex)) {}

OpDeadline::~OpDeadline() {
    // A destructor must not throw; a timer's cancel only fails if the
    // reactor itself is broken, and then there is nothing left to cancel.
    try {
        st_->timer.cancel();
    } catch (const std::exception&) {
    }
}

void OpDeadline::set(Deadline d) {
    st_->deadline = d;
    if (st_->pending) arm();
}

bool OpDeadline::passed() const { return st_->deadline && *st_->deadline <= Clock::now(); }

asio::cancellation_slot OpDeadline::begin() {
    st_->pending = true;
    st_->fired = false;
    arm();
    return st_->signal.slot();
}

bool OpDeadline::end() {
    st_->pending = false;
    st_->generation++;
    st_->timer.cancel();
    return st_->fired;
}

void OpDeadline::arm() {
    uint64_t gen = ++st_->generation;
    st_->timer.cancel();
    if (!st_->deadline) return;
    st_->timer.expires_at(*st_->deadline);
    std::weak_ptr<State> weak = st_;
    st_->timer.async_wait([weak, gen](const std::error_code& ec) {
        auto st = weak.lock();
        // A stale wake-up (re-armed, ended or destroyed since) does nothing.
        if (!st || ec || st->generation != gen || !st->pending) return;
        st->fired = true;
        st->signal.emit(asio::cancellation_type::terminal);
    });
}

}  // namespace base
