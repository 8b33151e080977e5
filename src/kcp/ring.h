// A growable ring of values: the engine's queues push at the back and pop at
// the front thousands of times a second, and a ring that only ever grows
// does that without touching the heap once it has reached its working size.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace kcp {

template <typename T>
class Ring {
public:
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    T& operator[](size_t i) { return slots_[(head_ + i) & (slots_.size() - 1)]; }
    const T& operator[](size_t i) const { return slots_[(head_ + i) & (slots_.size() - 1)]; }
    T& front() { return (*this)[0]; }
    const T& front() const { return (*this)[0]; }
    T& back() { return (*this)[size_ - 1]; }

    void push_back(T v) {
        if (size_ == slots_.size()) grow();
        size_++;
        back() = std::move(v);
    }

    void pop_front() {
        front() = T();
        head_ = (head_ + 1) & (slots_.size() - 1);
        size_--;
    }

    // Keeps order: later elements move one place towards the back.
    void insert(size_t at, T v) {
        push_back(std::move(v));
        for (size_t k = size_ - 1; k > at; k--) std::swap((*this)[k], (*this)[k - 1]);
    }

    void erase(size_t at) {
        for (size_t k = at; k + 1 < size_; k++) (*this)[k] = std::move((*this)[k + 1]);
        back() = T();
        size_--;
    }

    void clear() {
        while (!empty()) pop_front();
    }

private:
    void grow() {
        std::vector<T> bigger(slots_.empty() ? 16 : slots_.size() * 2);
        for (size_t i = 0; i < size_; i++) bigger[i] = std::move((*this)[i]);
        slots_.swap(bigger);
        head_ = 0;
    }

    std::vector<T> slots_;  // always a power of two long
    size_t head_ = 0;
    size_t size_ = 0;
};

}  // namespace kcp
