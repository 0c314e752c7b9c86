// Drive images of a simulated player as sparse files in its folder ("images/<id>.img"), written
// through on every transfer so that another process sees the same bytes at once. The files hold
// every byte inverted: a hole reads as zero on disk and so as 0xFF to the player, which is what
// erased flash reads as, and erasing is a hole punch instead of a rewrite.
#pragma once

#include <functional>
#include <string>

#include "emulator/QvEmuBacking.h"

namespace qvsim {

class FolderBacking final : public qvemu::IMediaBacking {
public:
    explicit FolderBacking(std::string folder);

    bool CreateImage(const std::string& id, std::uint64_t bytes) override;
    bool DeleteImage(const std::string& id) override;
    bool EraseImage(const std::string& id) override;
    bool ReadImage(const std::string& id, std::uint64_t offset, std::uint8_t* out, std::size_t length) override;
    bool WriteImage(const std::string& id, std::uint64_t offset, const std::uint8_t* data,
                    std::size_t length) override;

    // Called with the image id whenever an image is created, deleted, erased, or written in its
    // first sector (a new partition table or file system): the host drops what it knew of the
    // files on it.
    void SetResetHook(std::function<void(const std::string&)> hook) { m_resetHook = std::move(hook); }

    std::string ImagePath(const std::string& id) const;
    static bool ValidId(const std::string& id);

private:
    int OpenImage(const std::string& id, int flags) const;
    void Reset(const std::string& id) {
        if (m_resetHook) m_resetHook(id);
    }

    std::string m_folder;
    std::function<void(const std::string&)> m_resetHook;
};

}  // namespace qvsim
