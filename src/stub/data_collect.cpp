// Stand-in for the vendor's data-collection library libDataCollect.so, which
// deployments supply: it exports the same entry point and writes a short
// description of this machine, NUL-terminated, within the room it is given.
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

__attribute__((visibility("default"))) int CTP_GetSystemInfo(char* buffer, int& length) {
    if (!buffer || length <= 0) return -1;
    struct utsname u;
    if (uname(&u) != 0) std::memset(&u, 0, sizeof u);
    int n = std::snprintf(buffer, static_cast<size_t>(length), "os=%s|release=%s|machine=%s|host=%s", u.sysname,
                          u.release, u.machine, u.nodename);
    if (n < 0) return -1;
    length = n < length ? n : length - 1;
    return 0;
}
