#include "http/file_source.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qv::http {

namespace {

// "/css/app.css" -> "css/app.css"; "/" -> "".
std::string_view relative(std::string_view name) {
    while (!name.empty() && name.front() == '/') name.remove_prefix(1);
    while (!name.empty() && name.back() == '/') name.remove_suffix(1);
    return name;
}

Error notFound(std::string_view name) {
    return Error("open " + std::string(name) + ": file does not exist", kNotFoundKind);
}

class EmbeddedSource final : public FileSource {
public:
    explicit EmbeddedSource(const embed::Tree& tree) : tree_(tree) {}

    Result<FileInfo> stat(std::string_view name) const override {
        auto rel = relative(name);
        if (rel.empty()) return FileInfo{true, 0, std::nullopt};
        if (auto* f = tree_.find(rel)) return FileInfo{false, f->data.size(), std::nullopt};
        if (!tree_.under(std::string(rel) + "/").empty()) return FileInfo{true, 0, std::nullopt};
        return notFound(name);
    }

    Result<FileContent> read(std::string_view name) const override {
        auto* f = tree_.find(relative(name));
        if (!f) return notFound(name);
        FileContent c;
        c.data = f->data;
        c.isStatic = true;
        return c;
    }

    Result<std::vector<DirEntry>> list(std::string_view dir) const override {
        auto rel = relative(dir);
        std::string prefix = rel.empty() ? std::string() : std::string(rel) + "/";
        auto files = prefix.empty() ? tree_.files() : tree_.under(prefix);
        if (files.empty() && !prefix.empty()) return notFound(dir);
        std::vector<DirEntry> out;
        for (const auto& f : files) {
            if (f.path.empty()) continue;
            std::string_view rest = f.path.substr(prefix.size());
            size_t slash = rest.find('/');
            DirEntry e{std::string(rest.substr(0, slash)), slash != std::string_view::npos};
            if (out.empty() || out.back().name != e.name) out.push_back(std::move(e));
        }
        std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
        out.erase(
            std::unique(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name == b.name; }),
            out.end());
        return out;
    }

    std::string_view digest() const override { return tree_.digest(); }

private:
    const embed::Tree& tree_;
};

Error fromErrno(std::string_view op, std::string_view name, int err) {
    ErrorKind kind = ErrorKind::None;
    if (err == ENOENT || err == ENOTDIR) kind = kNotFoundKind;
    else if (err == EACCES || err == EPERM) kind = kPermissionKind;
    return Error(std::string(op) + " " + std::string(name) + ": " + std::strerror(err), kind);
}

class DiskSource final : public FileSource {
public:
    explicit DiskSource(std::string root) : root_(std::move(root)) {}

    Result<FileInfo> stat(std::string_view name) const override {
        struct stat st {};
        std::string p = full(name);
        if (::stat(p.c_str(), &st) != 0) return fromErrno("stat", name, errno);
        FileInfo info;
        info.isDir = S_ISDIR(st.st_mode);
        info.size = static_cast<uint64_t>(st.st_size);
        info.modTime = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
        return info;
    }

    Result<FileContent> read(std::string_view name) const override {
        std::string p = full(name);
        int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return fromErrno("open", name, errno);
        FileContent c;
        char buf[65536];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR) continue;
                int err = errno;
                ::close(fd);
                return fromErrno("read", name, err);
            }
            if (n == 0) break;
            c.owned.append(buf, static_cast<size_t>(n));
        }
        ::close(fd);
        return c;
    }

    Result<std::vector<DirEntry>> list(std::string_view dir) const override {
        std::string p = full(dir);
        DIR* d = ::opendir(p.c_str());
        if (!d) return fromErrno("open", dir, errno);
        std::vector<DirEntry> out;
        while (auto* e = ::readdir(d)) {
            std::string n = e->d_name;
            if (n == "." || n == "..") continue;
            bool isDir = e->d_type == DT_DIR;
            if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
                struct stat st {};
                isDir = ::stat((p + "/" + n).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
            }
            out.push_back({std::move(n), isDir});
        }
        ::closedir(d);
        std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
        return out;
    }

private:
    std::string full(std::string_view name) const {
        auto rel = relative(name);
        return rel.empty() ? root_ : root_ + "/" + std::string(rel);
    }
    std::string root_;
};

bool walkDir(const FileSource& src, const std::string& rel,
             const std::function<void(std::string_view, std::string_view)>& fn) {
    auto entries = src.list("/" + rel);
    if (!entries) return false;
    for (const auto& e : *entries) {
        std::string path = rel.empty() ? e.name : rel + "/" + e.name;
        if (e.isDir) {
            if (!walkDir(src, path, fn)) return false;
            continue;
        }
        auto content = src.read("/" + path);
        if (!content) return false;
        fn(path, content->bytes());
    }
    return true;
}

}  // namespace

std::shared_ptr<const FileSource> embeddedSource(const embed::Tree& tree) {
    return std::make_shared<EmbeddedSource>(tree);
}

std::shared_ptr<const FileSource> diskSource(std::string root) { return std::make_shared<DiskSource>(std::move(root)); }

void walkFiles(const FileSource& src, const std::function<void(std::string_view, std::string_view)>& fn) {
    walkDir(src, "", fn);
}

}  // namespace qv::http
