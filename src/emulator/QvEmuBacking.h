// Where an emulated player keeps the bytes of its logical drives. The player names each drive
// image by an id of its own choosing ("img-0b-3", ...); the host decides where the bytes live
// (memory for unit tests, sparse files in the player's folder for the simulated computer).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qvemu {

class IMediaBacking {
public:
    virtual ~IMediaBacking() = default;

    // Creates (or replaces) an image of `bytes` bytes. Every byte reads 0xFF until written:
    // that is what erased flash reads as.
    virtual bool CreateImage(const std::string& id, std::uint64_t bytes) = 0;
    // Removes an image; removing an absent image succeeds.
    virtual bool DeleteImage(const std::string& id) = 0;
    // Makes every byte of an existing image read 0xFF again (cheaply: no full rewrite).
    virtual bool EraseImage(const std::string& id) = 0;
    // Positioned transfers inside an existing image. The player checks bounds before calling;
    // a false result means the storage itself failed.
    virtual bool ReadImage(const std::string& id, std::uint64_t offset, std::uint8_t* out,
                           std::size_t length) = 0;
    virtual bool WriteImage(const std::string& id, std::uint64_t offset, const std::uint8_t* data,
                            std::size_t length) = 0;
};

// Images held in memory in 64 KiB blocks; a block never written reads 0xFF and costs nothing.
class MemoryBacking : public IMediaBacking {
public:
    static constexpr std::size_t kBlock = 65536;

    bool CreateImage(const std::string& id, std::uint64_t bytes) override;
    bool DeleteImage(const std::string& id) override;
    bool EraseImage(const std::string& id) override;
    bool ReadImage(const std::string& id, std::uint64_t offset, std::uint8_t* out,
                   std::size_t length) override;
    bool WriteImage(const std::string& id, std::uint64_t offset, const std::uint8_t* data,
                    std::size_t length) override;

    bool HasImage(const std::string& id) const { return m_images.count(id) != 0; }
    std::uint64_t ImageSize(const std::string& id) const;
    std::size_t ImageCount() const { return m_images.size(); }
    // Test hook: the next n storage calls fail.
    void FailNextCalls(int n) { m_failCalls = n; }

private:
    struct Image {
        std::uint64_t size = 0;
        std::map<std::uint64_t, std::unique_ptr<std::uint8_t[]>> blocks;
    };
    bool Failing();
    std::map<std::string, Image> m_images;
    int m_failCalls = 0;
};

}  // namespace qvemu
