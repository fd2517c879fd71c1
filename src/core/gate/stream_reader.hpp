// Buffered reads of a connected stream socket: whatever the peer has sent
// is taken in one read (up to the buffer's room), and frames are cut from
// the buffer, so a burst of small frames costs one system call, not two
// per frame.
#pragma once

#include <cstddef>
#include <vector>

namespace orvane::gate {

class StreamReader {
public:
    enum class Status { Ok, Eof, Error };

    explicit StreamReader(int fd, size_t chunk = 64 * 1024) : fd_(fd), chunk_(chunk), buf_(chunk) {}

    // Waits until `n` bytes are buffered. Eof: the peer ended the stream
    // first; Error: a read failed (`error()` holds errno). Blocks: call it
    // without the interpreter lock.
    Status need(size_t n);
    const char* data() const { return buf_.data() + start_; }
    size_t available() const { return end_ - start_; }
    void consume(size_t n);
    int error() const { return error_; }

private:
    int fd_;
    size_t chunk_;
    std::vector<char> buf_;
    size_t start_ = 0, end_ = 0;
    int error_ = 0;
};

}  // namespace orvane::gate
