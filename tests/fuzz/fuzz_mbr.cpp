// The master boot record read into a drive layout with any sector size, and built back; the
// pass-through buffer of the transport read into an SG_IO request.
#include <cerrno>
#include <cstring>

#include "QvFuzzCheck.h"
#include "platform/linux/QvLinuxBlock.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    QvFuzzInput in(data, size);
    const std::uint32_t bytesPerSector = in.U32();
    std::vector<std::uint8_t> sector = in.Bytes(512);
    const std::vector<std::uint8_t> rest = in.Rest();
    // Short input yields fewer than 512 bytes, and ParseMbr gets a pointer without a length, so
    // the sector is filled up with zeros.
    sector.resize(512, 0);

    qvplat::DriveLayout layout;
    qvlinux::ParseMbr(sector.data(), bytesPerSector, layout);
    QV_FUZZ_CHECK(layout.partitionCount == 0 || layout.partitionCount == 4);
    QV_FUZZ_CHECK(layout.partitions.size() == layout.partitionCount);
    // A 32-bit sector number times a 32-bit sector size can outgrow a signed 64-bit value:
    // 0xFFFFFFFF times itself is about 1.8e19, against a limit near 9.2e18. A wrapped product
    // could show as negative here.
    for (const auto& p : layout.partitions) QV_FUZZ_CHECK(p.startingOffset >= 0 && p.partitionLength >= 0);

    // What parses with 512-byte sectors is built back into the same entries.
    if (bytesPerSector == 512 && layout.partitionCount == 4) {
        qvplat::DiskGeometry g;
        g.cylinders = 1024;
        g.tracksPerCylinder = 255;
        g.sectorsPerTrack = 63;
        g.bytesPerSector = 512;
        // The buffer starts as a copy of the input sector, so an entry left alone would compare
        // equal without having been built. The flag asks for each entry to be rewritten.
        for (auto& p : layout.partitions) p.rewritePartition = true;
        std::vector<std::uint8_t> built = sector;
        // A refusal to build is accepted; only a successful build has to give back type, start and
        // length.
        if (qvlinux::BuildMbr(built.data(), layout, g) == 0) {
            qvplat::DriveLayout back;
            qvlinux::ParseMbr(built.data(), 512, back);
            QV_FUZZ_CHECK(back.partitions.size() == 4);
            for (std::size_t i = 0; i < 4; ++i) {
                QV_FUZZ_CHECK(back.partitions[i].partitionType == layout.partitions[i].partitionType);
                QV_FUZZ_CHECK(back.partitions[i].startingOffset == layout.partitions[i].startingOffset);
                QV_FUZZ_CHECK(back.partitions[i].partitionLength == layout.partitions[i].partitionLength);
            }
        }
    }
    qvlinux::ClearMbr(sector.data());

    qvlinux::SptRequest request;
    const int r = qvlinux::ParseSptRequest(rest.data(), rest.size(), request);
    QV_FUZZ_CHECK(r == 0 || r == EINVAL);
    // The bounds on the command and sense lengths are promised only for a request that was
    // accepted.
    if (r == 0) QV_FUZZ_CHECK(request.cdbLength <= 16 && request.senseRoom <= 18);
    return 0;
}
