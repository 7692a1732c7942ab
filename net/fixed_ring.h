#pragma once
// A first-in, first-out queue of at most N values in storage of its own: pushing and popping
// never allocate, so it can sit on the send path.
#include <array>
#include <cstddef>

namespace qv {

template <class T, size_t N>
class FixedRing {
public:
    bool empty() const { return size_ == 0; }
    bool full() const { return size_ == N; }
    size_t size() const { return size_; }
    // 0 is the oldest.
    const T& operator[](size_t i) const { return items_[(head_ + i) % N]; }
    const T& front() const { return (*this)[0]; }
    // The oldest makes room when it is full.
    void push_back(const T& value) {
        if (full()) pop_front();
        items_[(head_ + size_) % N] = value;
        ++size_;
    }
    void pop_front() { drop_front(1); }
    // The `n` oldest go (all of them when there are fewer).
    void drop_front(size_t n) {
        if (n > size_) n = size_;
        head_ = (head_ + n) % N;
        size_ -= n;
    }

private:
    std::array<T, N> items_{};
    size_t head_ = 0;
    size_t size_ = 0;
};

}  // namespace qv
