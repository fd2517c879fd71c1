#include "kv/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>

namespace orvane::kv {

std::string path_join(std::string_view a, std::string_view b) {
    if (!b.empty() && b.front() == '/') return std::string(b);
    std::string out(a);
    if (!out.empty() && out.back() != '/') out += '/';
    out += b;
    return out;
}

bool path_exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

namespace {

// Closes the descriptor on every path out of a function.
struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    int release_close() {
        int f = fd;
        fd = -1;
        return ::close(f) == 0 ? 0 : errno;
    }
};

}  // namespace

int write_whole(const std::string& path, std::string_view data, unsigned create_mode, bool owner_only) {
    Fd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, static_cast<mode_t>(create_mode)));
    if (f.fd < 0) return errno;
    if (owner_only && ::fchmod(f.fd, S_IRUSR | S_IWUSR) != 0) return errno;
    if (::ftruncate(f.fd, 0) != 0) return errno;
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(f.fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return f.release_close();
}

int remove_file(const std::string& path) { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

int make_temp_file(const std::string& dir, const std::string& prefix, std::string& out) {
    static thread_local std::mt19937_64 rng(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".%d.%012llx.tmp", static_cast<int>(::getpid()),
                      static_cast<unsigned long long>(rng() & 0xffffffffffffULL));
        std::string candidate = path_join(dir, prefix + suffix);
        // Plain read/write for all, less the umask: the entry keeps the mode
        // a direct write would have given it.
        int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            ::close(fd);
            out = candidate;
            return 0;
        }
        if (errno != EEXIST) return errno;
    }
    return EEXIST;
}

int rename_file(const std::string& from, const std::string& to) {
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace orvane::kv
