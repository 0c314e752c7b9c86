/*
 * Keeps drive images in memory as sparse maps of blocks, so an image costs what has been written
 * to it, not its nominal size. A write allocates a missing block, and a read supplies 0xFF where
 * no block exists. Creating, deleting, erasing, reading and writing first use up one pending test
 * failure, if there is one, and then return false with the image unchanged.
 */
#include "emulator/QvEmuBacking.h"

#include <algorithm>
#include <cstring>

namespace qvemu {

bool MemoryBacking::Failing() {
    if (m_failCalls > 0) {
        --m_failCalls;
        return true;
    }
    return false;
}

bool MemoryBacking::CreateImage(const std::string& id, std::uint64_t bytes) {
    if (Failing()) return false;
    Image& img = m_images[id];
    img.blocks.clear();
    img.size = bytes;
    return true;
}

bool MemoryBacking::DeleteImage(const std::string& id) {
    if (Failing()) return false;
    m_images.erase(id);
    return true;
}

bool MemoryBacking::EraseImage(const std::string& id) {
    if (Failing()) return false;
    auto it = m_images.find(id);
    if (it == m_images.end()) return false;
    it->second.blocks.clear();
    return true;
}

std::uint64_t MemoryBacking::ImageSize(const std::string& id) const {
    auto it = m_images.find(id);
    return it == m_images.end() ? 0 : it->second.size;
}

bool MemoryBacking::ReadImage(const std::string& id, std::uint64_t offset, std::uint8_t* out,
                              std::size_t length) {
    if (Failing()) return false;
    auto it = m_images.find(id);
    // Testing the offset first keeps size - offset from wrapping, and offset + length, which could
    // overflow, is not formed. With size 100 and offset 90, a length of 20 is refused because 20 >
    // 10.
    if (it == m_images.end() || offset > it->second.size || length > it->second.size - offset) return false;
    const Image& img = it->second;
    while (length > 0) {
        const std::uint64_t block = offset / kBlock;
        const std::size_t within = static_cast<std::size_t>(offset % kBlock);
        // Stops at the block boundary: 10 bytes at offset 65530 become 6 from block 0 and 4 from
        // block 1.
        const std::size_t n = std::min(length, kBlock - within);
        auto b = img.blocks.find(block);
        if (b == img.blocks.end()) {
            std::memset(out, 0xFF, n);
        } else {
            std::memcpy(out, b->second.get() + within, n);
        }
        out += n;
        offset += n;
        length -= n;
    }
    return true;
}

bool MemoryBacking::WriteImage(const std::string& id, std::uint64_t offset, const std::uint8_t* data,
                               std::size_t length) {
    if (Failing()) return false;
    auto it = m_images.find(id);
    if (it == m_images.end() || offset > it->second.size || length > it->second.size - offset) return false;
    Image& img = it->second;
    while (length > 0) {
        const std::uint64_t block = offset / kBlock;
        const std::size_t within = static_cast<std::size_t>(offset % kBlock);
        const std::size_t n = std::min(length, kBlock - within);
        auto& slot = img.blocks[block];
        if (!slot) {
            slot.reset(new std::uint8_t[kBlock]);
            // A new block needs the erased value around the written bytes; a write covering the
            // whole block makes the fill needless.
            if (n != kBlock) std::memset(slot.get(), 0xFF, kBlock);
        }
        std::memcpy(slot.get() + within, data, n);
        data += n;
        offset += n;
        length -= n;
    }
    return true;
}

}  // namespace qvemu
