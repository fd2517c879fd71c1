/*
 * Puts bytes on disk through raw descriptors, with one shared loop that finishes short writes. A
 * replace fills a temporary file in the target's own folder and renames it only after write, sync
 * and close have all succeeded. An append writes straight to the target and does not sync.
 */
#include "rt/files.hpp"

#include "kv/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace orvane::rt {

namespace {

int write_all(int fd, std::string_view data) {
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // A short write leaves a remainder: after 3 of 10 bytes, the next round offers the last 7.
        p += n;
        left -= static_cast<size_t>(n);
    }
    return 0;
}

std::string folder_of(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

int replace_file(const std::string& path, std::string_view data) {
    const std::string dir = folder_of(path);
    std::string tmp;
    if (int err = kv::make_temp_file(dir, "." + name_of(path), tmp)) return err;
    int err = 0;
    int fd = ::open(tmp.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) {
        err = errno;
    } else {
        err = write_all(fd, data);
        if (!err && ::fsync(fd) != 0) err = errno;
        // Close runs even after a failed write, and its own error counts only when no earlier one
        // is held.
        if (::close(fd) != 0 && !err) err = errno;
    }
    if (!err) err = kv::rename_file(tmp, path);
    if (err) {
        kv::remove_file(tmp);
        return err;
    }
    return 0;
}

int append_file(const std::string& path, std::string_view data) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return errno;
    int err = write_all(fd, data);
    if (::close(fd) != 0 && !err) err = errno;
    return err;
}

}  // namespace orvane::rt
