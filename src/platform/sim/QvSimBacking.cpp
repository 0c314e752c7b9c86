#include "platform/sim/QvSimBacking.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/QvHostFile.h"

namespace qvsim {
namespace {

void Invert(std::uint8_t* p, std::size_t n) {
    // Word-wise where the buffer allows it; the compiler vectorizes the loop.
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(~p[i]);
}

}  // namespace

FolderBacking::FolderBacking(std::string folder) : m_folder(std::move(folder)) {
    (void)qvhost::EnsureFolder(m_folder + "/images", qvhost::Access::Readable);
}

bool FolderBacking::ValidId(const std::string& id) {
    if (id.empty() || id.size() > 64 || id[0] == '.') return false;
    for (char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_' || c == '.';
        if (!ok) return false;
    }
    return true;
}

std::string FolderBacking::ImagePath(const std::string& id) const { return m_folder + "/images/" + id + ".img"; }

int FolderBacking::OpenImage(const std::string& id, int flags) const {
    if (!ValidId(id)) return -1;
    return ::open(ImagePath(id).c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
}

bool FolderBacking::CreateImage(const std::string& id, std::uint64_t bytes) {
    if (!ValidId(id)) return false;
    if (qvhost::EnsureFolder(m_folder + "/images", qvhost::Access::Readable) != 0) return false;
    const std::string path = ImagePath(id);
    qvhost::Remove(path);
    if (qvhost::CreateNew(path, nullptr, 0, qvhost::Access::Readable) != 0) return false;
    const int fd = OpenImage(id, O_RDWR);
    if (fd < 0) return false;
    const bool ok = ::ftruncate(fd, static_cast<off_t>(bytes)) == 0;
    ::close(fd);
    Reset(id);
    return ok;
}

bool FolderBacking::DeleteImage(const std::string& id) {
    if (!ValidId(id)) return false;
    const int e = qvhost::Remove(ImagePath(id));
    Reset(id);
    return e == 0 || e == ENOENT;
}

bool FolderBacking::EraseImage(const std::string& id) {
    const int fd = OpenImage(id, O_RDWR);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0;
    if (ok) {
        ok = ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, st.st_size) == 0;
        if (!ok) ok = ::ftruncate(fd, 0) == 0 && ::ftruncate(fd, st.st_size) == 0;
    }
    ::close(fd);
    Reset(id);
    return ok;
}

bool FolderBacking::ReadImage(const std::string& id, std::uint64_t offset, std::uint8_t* out, std::size_t length) {
    const int fd = OpenImage(id, O_RDONLY);
    if (fd < 0) return false;
    std::size_t done = 0;
    bool ok = true;
    while (done < length) {
        const ssize_t r = ::pread(fd, out + done, length - done, static_cast<off_t>(offset + done));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            ok = false;
            break;
        }
        if (r == 0) {  // past the end of the file: never written
            std::memset(out + done, 0, length - done);
            done = length;
            break;
        }
        done += static_cast<std::size_t>(r);
    }
    ::close(fd);
    if (ok) Invert(out, length);
    return ok;
}

bool FolderBacking::WriteImage(const std::string& id, std::uint64_t offset, const std::uint8_t* data,
                               std::size_t length) {
    const int fd = OpenImage(id, O_WRONLY);
    if (fd < 0) return false;
    thread_local std::vector<std::uint8_t> buffer;
    buffer.assign(data, data + length);
    Invert(buffer.data(), length);
    std::size_t done = 0;
    bool ok = true;
    while (done < length) {
        const ssize_t w = ::pwrite(fd, buffer.data() + done, length - done, static_cast<off_t>(offset + done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            ok = false;
            break;
        }
        done += static_cast<std::size_t>(w);
    }
    ::close(fd);
    if (offset < 512 && length > 0) Reset(id);
    return ok;
}

}  // namespace qvsim
