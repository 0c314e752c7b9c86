/*
 * Stores drive images as sparse files whose bytes are inverted on the way in and out. A call turns
 * the image id into a path only after the id has passed a name check, opens the file for that one
 * call and closes it again, so no descriptor or cached data outlives a call. Creating, deleting
 * and erasing end in the reset hook, and so does a write that touches the first 512 bytes.
 */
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

// Images keep every byte inverted, so that a hole of a sparse file reads as erased (0xFF).
// The inversion works on 64 bytes at a time (vector registers) and byte by byte on the rest.
using Block = std::uint8_t __attribute__((vector_size(16)));

// The target may be the same memory as the source, as in Invert, because each 64-byte round loads
// all its input before it stores anything. With n = 100 the vector loop handles bytes 0 to 63 and
// the byte loop handles 64 to 99.
void InvertCopy(std::uint8_t* to, const std::uint8_t* from, std::size_t n) {
    std::size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        Block a, b, c, d;
        std::memcpy(&a, from + i, 16);
        std::memcpy(&b, from + i + 16, 16);
        std::memcpy(&c, from + i + 32, 16);
        std::memcpy(&d, from + i + 48, 16);
        a = ~a;
        b = ~b;
        c = ~c;
        d = ~d;
        std::memcpy(to + i, &a, 16);
        std::memcpy(to + i + 16, &b, 16);
        std::memcpy(to + i + 32, &c, 16);
        std::memcpy(to + i + 48, &d, 16);
    }
    for (; i < n; ++i) to[i] = static_cast<std::uint8_t>(~from[i]);
}

void Invert(std::uint8_t* p, std::size_t n) { InvertCopy(p, p, n); }

}  // namespace

FolderBacking::FolderBacking(std::string folder) : m_folder(std::move(folder)) {
    (void)qvhost::EnsureFolder(m_folder + "/images", qvhost::Access::Readable);
}

// The id becomes part of a file name, so a slash is refused and so is a leading dot, which also
// rules out "..".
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
    // The hook runs even when the resize failed, since the previous image is already gone by then.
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
        // Where the file system cannot punch holes, cutting the file to nothing and growing it
        // again gives the same all-hole file of the old size.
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
    // Zeros filled in past the end become 0xFF here. After a failed read the buffer is left partly
    // filled and still inverted.
    if (ok) Invert(out, length);
    return ok;
}

bool FolderBacking::WriteImage(const std::string& id, std::uint64_t offset, const std::uint8_t* data,
                               std::size_t length) {
    const int fd = OpenImage(id, O_WRONLY);
    if (fd < 0) return false;
    // The caller's data is const, so the inversion needs a buffer of its own. It is kept per
    // thread and only grows, which spares an allocation on each write.
    thread_local std::vector<std::uint8_t> buffer;
    if (buffer.size() < length) buffer.resize(length);
    InvertCopy(buffer.data(), data, length);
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
    // A write at offset 511 still counts as touching the first sector, one at 512 does not. The
    // result of the write plays no part.
    if (offset < 512 && length > 0) Reset(id);
    return ok;
}

}  // namespace qvsim
