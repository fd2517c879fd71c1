/*
 * Replaces, appends to and reads whole files with POSIX calls, reporting 0, an errno value or
 * kNulInPath. replace_file fills a temporary file in the target's own folder, flushes and closes
 * it, and only then renames it over the target, so a failure before the rename leaves the old
 * content in place. Fd owns each descriptor, and write_all serves both writers.
 */
#include "fsio/replace_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <random>

namespace orvane::fsio {

namespace {

// Closes the descriptor on every way out.
struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    // Gives up the descriptor before closing it, so the destructor won't close the number again;
    // unlike the destructor, it reports the error.
    int close() {
        int f = fd;
        fd = -1;
        return ::close(f) == 0 ? 0 : errno;
    }
};

// The file a path names, through any symbolic links; the path itself when
// it names nothing yet.
std::string resolve(const std::string& path) {
    char buf[PATH_MAX];
    // Without this, the rename would replace a symbolic link itself and not the file it leads to.
    if (::realpath(path.c_str(), buf)) return buf;
    return path;
}

// c_str() users stop at the first NUL, so the system calls would act on a shorter path.
bool holds_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

int write_all(int fd, std::string_view data) {
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // write may accept only part of the data; the loop goes on with the rest.
        p += n;
        left -= static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace

int replace_file(const std::string& path, std::string_view data, Mode mode) {
    if (holds_nul(path)) return kNulInPath;
    const std::string target = resolve(path);
    const size_t slash = target.rfind('/');
    // "a.txt" gives ".", "/a.txt" gives "/" and "x/a.txt" gives "x". The temporary file must share
    // this folder, as rename can't cross file systems.
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);

    bool keep_bits = false;
    mode_t bits = 0;
    if (mode == Mode::keep) {
        struct stat st;
        if (::stat(target.c_str(), &st) == 0) {
            keep_bits = true;
            bits = st.st_mode & 07777;
        }
    }

    static thread_local std::mt19937_64 rng(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
    std::string temp;
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        char suffix[48];
        std::snprintf(suffix, sizeof suffix, ".%d.%012llx.tmp", static_cast<int>(::getpid()),
                      static_cast<unsigned long long>(rng() & 0xffffffffffffULL));
        temp = dir + "/." + base + suffix;
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode == Mode::owner_only ? 0600 : 0666);
        // Only a name already taken leads to another try, with a new suffix.
        if (fd < 0 && (errno != EEXIST || attempt >= 100)) return errno;
    }
    Fd f(fd);
    int err = write_all(f.fd, data);
    // The mode given to open is cut by the umask; fchmod sets the old bits exactly.
    if (!err && keep_bits && ::fchmod(f.fd, bits) != 0) err = errno;
    // Flushed before the rename, or a crash could leave the new name on incomplete data.
    if (!err && ::fsync(f.fd) != 0) err = errno;
    int closed = f.close();
    if (!err) err = closed;
    if (!err && ::rename(temp.c_str(), target.c_str()) != 0) err = errno;
    if (err) {
        ::unlink(temp.c_str());
        return err;
    }
    // The rename itself reaches the disk with the folder's entry.
    Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The result is ignored because the target has already been replaced.
    if (folder.fd >= 0) ::fsync(folder.fd);
    return 0;
}

int append_file(const std::string& path, std::string_view data) {
    if (holds_nul(path)) return kNulInPath;
    Fd f(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (f.fd < 0) return errno;
    // A failure midway can leave part of the data appended.
    int err = write_all(f.fd, data);
    int closed = f.close();
    return err ? err : closed;
}

int read_file(const std::string& path, std::string& out) {
    if (holds_nul(path)) return kNulInPath;
    Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (f.fd < 0) return errno;
    struct stat st;
    if (::fstat(f.fd, &st) != 0) return errno;
    // A folder can be opened for reading, so it is turned away here, before out is touched.
    if (S_ISDIR(st.st_mode)) return EISDIR;
    out.clear();
    // The size only guides the reservation; the loop reads to end of file, even if the file has
    // grown.
    if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(f.fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return f.close();
}

}  // namespace orvane::fsio
