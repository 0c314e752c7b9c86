// The boot code's reading of an image: the seal in its first bytes (kind, length, CRC-32) and the
// version words of its boot header.
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "emulator/QvEmuPlayer.h"
#include "emulator/QvEmuPlayerState.h"
#include "emulator/QvEmuRules.h"

namespace qvemu {

namespace r = rules;

namespace {

// Entry i is what the CRC-32 register becomes when byte i is shifted through it, low bit first,
// with the reflected polynomial 0xEDB88320. CrcUpdate can then take a byte per step instead of a
// bit.
constexpr std::array<std::uint32_t, 256> MakeCrcTable() {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[i] = c;
    }
    return t;
}
constexpr std::array<std::uint32_t, 256> kCrcTable = MakeCrcTable();

// Works on the raw register, without the inversion at start and end, so one sum can run over
// several separate stretches. Callers start with 0xFFFFFFFF and invert the result.
std::uint32_t CrcUpdate(std::uint32_t c, const std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) c = kCrcTable[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    return c;
}

// A version word holds four decimal digits stored big-endian (the first byte has the two high
// digits).
std::uint16_t BcdWord(const std::uint8_t* p) {
    // Bytes 12 34 (hex) give 1000 + 200 + 30 + 4 = 1234. Nibbles above 9 are not refused; FF FF
    // gives 16665, which still fits 16 bits.
    const unsigned hi = p[0], lo = p[1];
    return static_cast<std::uint16_t>((hi >> 4) * 1000 + (hi & 0xF) * 100 + (lo >> 4) * 10 + (lo & 0xF));
}

Version3 HeaderVersion(const std::uint8_t* h, std::size_t a, std::size_t b, std::size_t c) {
    return {BcdWord(h + a), BcdWord(h + b), BcdWord(h + c)};
}

bool HasBootHeader(std::span<const std::uint8_t> image) {
    return image.size() >= r::kMinImage &&
           (std::memcmp(image.data() + 20, "QVRX", 4) == 0 || std::memcmp(image.data() + 20, "RSRC", 4) == 0);
}

}  // namespace

std::uint32_t ImageCrc32(std::span<const std::uint8_t> bytes) {
    return CrcUpdate(0xFFFFFFFFu, bytes.data(), bytes.size()) ^ 0xFFFFFFFFu;
}

const char* ImageKindName(ImageKind k) {
    switch (k) {
        case ImageKind::Unknown: return "unknown";
        case ImageKind::Application: return "application";
        case ImageKind::Updater: return "updater";
    }
    return "?";
}

// Facts are filled in as far as the checks get, so a refused image can still report its versions,
// kind and length. exactLength demands that the seal's length equal the size given; without it,
// bytes may follow the image, as they do on a drive.
ImageFacts Player::CheckImage(std::span<const std::uint8_t> image, bool exactLength) {
    ImageFacts f;
    auto refuse = [&f](r::Refusal why) {
        f.intact = false;
        f.why = why;
        return f;
    };
    if (image.size() < r::kMinImage) return refuse(r::Refusal::ImageTooShort);
    const std::uint8_t* p = image.data();
    // Two header layouts exist; "kvrz" at 52 selects the one whose versions start at 64 instead of
    // 24.
    if (std::memcmp(p + 52, "kvrz", 4) == 0 && std::memcmp(p + 20, "QVRX", 4) == 0) {
        f.product = HeaderVersion(p, 64, 68, 72);
        f.component = HeaderVersion(p, 76, 80, 84);
    } else if (HasBootHeader(image)) {
        f.product = HeaderVersion(p, 24, 28, 32);
        f.component = HeaderVersion(p, 36, 40, 44);
    }
    if (std::memcmp(p, r::kSealSignature, sizeof r::kSealSignature) != 0) return refuse(r::Refusal::ImageUnsealed);
    // An unknown kind passes here; Boots and DriveBoots refuse it by comparing with the kind they
    // want.
    f.kind = p[r::kSealKindOffset] == r::kSealApplication ? ImageKind::Application
             : p[r::kSealKindOffset] == r::kSealUpdater   ? ImageKind::Updater
                                                          : ImageKind::Unknown;
    f.length = GetLe32(p + r::kSealLengthOffset);
    if (GetLe32(p + r::kSealReservedOffset) != 0) return refuse(r::Refusal::ImageSealReserved);
    if (f.length < r::kMinImage || f.length > image.size() || (exactLength && f.length != image.size()))
        return refuse(r::Refusal::ImageLength);
    // The checksum covers the image as if its own field held zeros: the bytes before it, four
    // zeros, then the rest up to the sealed length. Bytes beyond that length do not count.
    static const std::uint8_t zero[4] = {};
    std::uint32_t c = CrcUpdate(0xFFFFFFFFu, p, r::kSealCrcOffset);
    c = CrcUpdate(c, zero, sizeof zero);
    c = CrcUpdate(c, p + r::kSealCrcOffset + 4, f.length - (r::kSealCrcOffset + 4));
    if ((c ^ 0xFFFFFFFFu) != GetLe32(p + r::kSealCrcOffset)) return refuse(r::Refusal::ImageChecksum);
    f.intact = true;
    return f;
}

ImageFacts Player::CheckDriveImage(std::uint8_t tag) const { return m_state->DriveImage(tag); }

ImageFacts Player::State::DriveImage(std::uint8_t tag) const {
    ImageFacts f;
    // Set beforehand, so a missing drive, one that is too small and a failed read are all reported
    // as too short.
    f.why = r::Refusal::ImageTooShort;
    const DriveRecord* d = nullptr;
    for (const auto& x : drives) {
        // There is no early exit: if several drives share the tag, the last one is used.
        if (x.type == 1 && x.tag == tag) d = &x;
    }
    if (!d || d->SizeBytes() < r::kMinImage) return f;
    std::vector<std::uint8_t> head(r::kMinImage);
    if (!backing->ReadImage(d->imageId, 0, head.data(), head.size())) return f;
    // The seal says how much of the drive is the image; read that much (at most the drive, at
    // most the largest image) and check it.
    std::uint64_t length = head.size();
    if (std::memcmp(head.data(), r::kSealSignature, sizeof r::kSealSignature) == 0) {
        // The stored length is not yet checked, so it is bounded before memory is allocated for
        // it. A seal claiming 4 GiB on a 1 MiB drive reads at most 1 MiB, and CheckImage then
        // refuses the length.
        length = std::max<std::uint64_t>(GetLe32(head.data() + r::kSealLengthOffset), head.size());
        length = std::min<std::uint64_t>({length, d->SizeBytes(), r::kMaxDownload});
    }
    std::vector<std::uint8_t> image(static_cast<std::size_t>(length));
    if (!backing->ReadImage(d->imageId, 0, image.data(), image.size())) return f;
    return CheckImage(image, false);
}

// Judges an image handed over whole, hence the exact length. With the check off, `want` plays no
// part; facts are filled in either way.
bool Player::State::Boots(std::span<const std::uint8_t> image, ImageFacts& facts, ImageKind want) {
    if (!imageCheck) {
        // Without the check any image with a boot header runs; a sealed one still tells its kind.
        facts = Player::CheckImage(image, false);
        if (HasBootHeader(image)) return true;
        Refuse(r::Refusal::ImageTooShort);
        return false;
    }
    facts = Player::CheckImage(image, true);
    if (!facts.intact) {
        Refuse(facts.why);
        return false;
    }
    if (facts.kind != want) {
        Refuse(want == ImageKind::Updater ? r::Refusal::ImageNotUpdater : r::Refusal::ImageNotApplication);
        return false;
    }
    return true;
}

bool Player::State::DriveBoots(std::uint8_t tag, ImageKind want, ImageFacts& facts) {
    facts = DriveImage(tag);
    if (!imageCheck) {
        const DriveRecord* d = DriveByTypeTag(1, tag);
        // DriveImage has filled the facts, but with the check off its verdict is ignored: a boot
        // header at the start of the drive is enough.
        std::uint8_t head[r::kMinImage];
        if (!d || d->SizeBytes() < sizeof head || !backing->ReadImage(d->imageId, 0, head, sizeof head) ||
            !HasBootHeader(head)) {
            Refuse(r::Refusal::ImageTooShort);
            return false;
        }
        return true;
    }
    if (!facts.intact) {
        Refuse(facts.why);
        return false;
    }
    if (facts.kind != want) {
        Refuse(want == ImageKind::Updater ? r::Refusal::ImageNotUpdater : r::Refusal::ImageNotApplication);
        return false;
    }
    return true;
}

}  // namespace qvemu
