/*
 * Finds the program's two folders and writes owner-only files. packaged_bundle looks beside the
 * executable, then in ../share/wagburycrm, for both templates/layout.html and a .packaged marker;
 * a folder with both is the bundle and makes the build count as packaged, otherwise the source
 * tree set at build time is the bundle. The data folder is worked out again from the environment
 * on each call, so DB_PATH and UPLOAD_DIR reflect the environment as it is at that moment.
 */
#include "core/paths.hpp"

#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/text.hpp"

#ifndef WAGBURY_SOURCE_DIR
// Without a build-time source path the bundle is ".", which resolves against the current working
// folder.
#define WAGBURY_SOURCE_DIR "."
#endif

namespace fs = std::filesystem;

namespace wagbury::core {

namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// Where a packaged build keeps its data files, or empty when this is not one.
fs::path packaged_bundle() {
    fs::path exe = executable_dir();
    if (exe.empty()) return {};
    std::error_code ec;
    // The executable's own folder is tried first, so a bundle beside the program wins over one in
    // ../share/wagburycrm.
    for (fs::path candidate : {exe, exe / ".." / "share" / "wagburycrm"}) {
        if (fs::exists(candidate / "templates" / "layout.html", ec) && fs::exists(candidate / ".packaged", ec))
            return fs::weakly_canonical(candidate, ec);
    }
    return {};
}

}  // namespace

fs::path executable_dir() {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return p.parent_path();
}

bool is_packaged() { return !packaged_bundle().empty(); }

fs::path _bundle_dir() {
    if (auto p = packaged_bundle(); !p.empty()) return p;
    return fs::path(WAGBURY_SOURCE_DIR);
}

fs::path resolve_data_dir(const DataDirInputs& in) {
    std::string configured = trim(in.wagbury_data_dir);
    if (!configured.empty()) return configured;
    // An APPDATA that is set but empty counts as unset: with APPDATA empty and HOME /home/u the
    // folder is /home/u/WagburyCRM.
    if (in.packaged) return fs::path(!in.appdata.empty() ? in.appdata : in.home) / "WagburyCRM";
    return in.bundle;
}

fs::path _data_dir() {
    bool packaged = is_packaged();
    fs::path dir = resolve_data_dir({env("WAGBURY_DATA_DIR"), packaged, env("APPDATA"), env("HOME"), _bundle_dir()});
    // Only a configured or packaged folder is created; the development folder is the bundle itself
    // and is left as it is.
    if (!trim(env("WAGBURY_DATA_DIR")).empty() || packaged) fs::create_directories(dir);
    return dir;
}

fs::path DB_PATH() { return _data_dir() / "crm.db"; }

fs::path UPLOAD_DIR() { return _data_dir() / "uploads" / "dogs"; }

void write_private_file(const fs::path& path, const std::string& content) {
    fs::path tmp = path;
    tmp += ".tmp";
    // The .tmp file is created with mode 0600; O_TRUNC clears a leftover .tmp, and the fchmod
    // below sets 0600 again on one that already existed with another mode.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw fs::filesystem_error("cannot create", tmp, std::error_code(errno, std::generic_category()));
    std::size_t off = 0;
    while (off < content.size()) {
        // write may accept fewer bytes than asked, so the loop carries on from off until every
        // byte is written.
        ssize_t n = ::write(fd, content.data() + off, content.size() - off);
        if (n < 0) {
            int err = errno;
            ::close(fd);
            throw fs::filesystem_error("cannot write", tmp, std::error_code(err, std::generic_category()));
        }
        off += static_cast<std::size_t>(n);
    }
    ::fchmod(fd, 0600);
    ::fsync(fd);
    ::close(fd);
    // The .tmp sits in the same folder as the target, so rename swaps it in one step: a reader
    // sees either the old file or the whole new one.
    fs::rename(tmp, path);
}

}  // namespace wagbury::core
