// Files that a later run reads back (configuration, tokens, cache entries)
// are never rewritten in place: a crash or a full disk part way through
// would leave a truncated file where a whole one stood.
#pragma once

#include <string>
#include <string_view>

namespace orvane::fsio {

// A path holding a NUL byte names no file (the system would read it only up
// to that byte): every routine here refuses it with this code before it
// touches anything; the binding raises the host's ValueError for it.
constexpr int kNulInPath = -1;

enum class Mode {
    keep,        // an existing file's permission bits are kept; a new file gets 0666 less the umask
    owner_only,  // 0600, from the moment the new content first exists on disk
};

// Makes `data` the whole content of `path`: writes it to a new file beside
// the target, flushes it to disk and renames it over the target, so readers
// see the old content or the new, never a part. A symbolic link at `path`
// is kept and the file it names is replaced. Returns 0, or the errno of the
// step that failed; on failure the target is unchanged and no temporary
// file is left behind. Every routine returns kNulInPath for a path holding
// a NUL byte.
int replace_file(const std::string& path, std::string_view data, Mode mode);

// Appends `data` to `path` in one write, creating the file (0666 less the
// umask) when missing. Returns 0 or the errno of the failure.
int append_file(const std::string& path, std::string_view data);

// Reads the whole file at `path` into `out`. Returns 0 or the errno of the
// failure (EISDIR for a folder, as the host's open gives it).
int read_file(const std::string& path, std::string& out);

}  // namespace orvane::fsio
