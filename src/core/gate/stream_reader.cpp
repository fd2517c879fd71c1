#include "gate/stream_reader.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace orvane::gate {

StreamReader::Status StreamReader::need(size_t n) {
    if (available() >= n) return Status::Ok;
    // Room for the whole frame, at the front of the buffer.
    if (start_ > 0) {
        std::memmove(buf_.data(), buf_.data() + start_, available());
        end_ -= start_;
        start_ = 0;
    }
    if (buf_.size() < n) buf_.resize(n);
    while (end_ < n) {
        ssize_t r = ::recv(fd_, buf_.data() + end_, buf_.size() - end_, 0);
        if (r > 0) {
            end_ += static_cast<size_t>(r);
        } else if (r == 0) {
            return Status::Eof;
        } else if (errno == EINTR) {
            continue;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // The host's socket was given a time-out (non-blocking): wait here.
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, -1) < 0 && errno != EINTR) {
                error_ = errno;
                return Status::Error;
            }
        } else {
            error_ = errno;
            return Status::Error;
        }
    }
    return Status::Ok;
}

void StreamReader::consume(size_t n) {
    start_ += n;
    if (start_ == end_) {
        start_ = end_ = 0;
        // A huge frame does not pin its memory for the rest of the session.
        if (buf_.size() > 16 * chunk_) {
            buf_.resize(chunk_);
            buf_.shrink_to_fit();
        }
    }
}

}  // namespace orvane::gate
