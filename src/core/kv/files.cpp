/*
 * Wraps stat and unlink, and joins paths as plain text without touching the disk.
 */
#include "kv/files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace orvane::kv {

std::string path_join(std::string_view a, std::string_view b) {
    if (!b.empty() && b.front() == '/') return std::string(b);
    std::string out(a);
    // An empty `a` gets no separator, which would turn a relative `b` into an absolute path.
    if (!out.empty() && out.back() != '/') out += '/';
    out += b;
    return out;
}

bool path_exists(const std::string& path) {
    struct stat st;
    // Any failure of stat counts as absent, a dangling symbolic link included, since stat follows
    // links.
    return ::stat(path.c_str(), &st) == 0;
}

int remove_file(const std::string& path) { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

}  // namespace orvane::kv
