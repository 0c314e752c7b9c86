// A three-part version number (major, minor, revision; 16 bits each): the product and
// component versions of firmware files, the versions a player reports per drive.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/QvArray.h"

class CQvVersionInfo : public CQvBase {
public:
    explicit CQvVersionInfo(const char* objectName = "CQvVersionInfo") : CQvBase(objectName) {}
    CQvVersionInfo(const CQvVersionInfo& other) = default;
    CQvVersionInfo& operator=(const CQvVersionInfo& other) = default;
    ~CQvVersionInfo() override = default;

    // Copies all fields: the bound-image flag, the three parts, the name and both result codes.
    void Copy(const CQvVersionInfo& other) { *this = other; }

    std::uint16_t GetMajor() const { return m_major; }
    std::uint16_t GetMinor() const { return m_minor; }
    std::uint16_t GetRevision() const { return m_revision; }

    // isBcd: the low 16 bits of value are a version word as firmware files store it (see
    // FromBcd); else the low 16 bits are stored as they are.
    void SetMajor(std::uint32_t value, bool isBcd) { m_major = Convert(value, isBcd); }
    void SetMinor(std::uint32_t value, bool isBcd) { m_minor = Convert(value, isBcd); }
    void SetRevision(std::uint32_t value, bool isBcd) { m_revision = Convert(value, isBcd); }

    // Sets the three parts as plain numbers.
    void Set(std::uint16_t major, std::uint16_t minor, std::uint16_t revision) {
        m_major = major;
        m_minor = minor;
        m_revision = revision;
    }

    // 1 when the version was taken from a component image bound into the program.
    std::int32_t GetBoundImage() const { return m_boundImage; }
    void SetBoundImage(std::int32_t boundImage) { m_boundImage = boundImage; }

    // TRUE when (major, minor, revision) is greater than the other's, compared part by part.
    bool IsNewerThan(const CQvVersionInfo& other) const;
    // TRUE when the three parts are equal (the bound-image flag is not compared).
    bool IsSameAs(const CQvVersionInfo& other) const {
        return m_major == other.m_major && m_minor == other.m_minor && m_revision == other.m_revision;
    }

    // "%03d.%03d.%03d"; a part wider than three digits is not truncated.
    std::string ToText() const;

    // A version word of a firmware file: four decimal digits stored big-endian (the first byte
    // holds the two high digits) and read as a little-endian 16-bit value v with nibbles W X Y Z
    // from the most significant; the number is Y*1000 + Z*100 + W*10 + X. Nibbles above 9 are
    // not checked (0x000A gives 1000).
    static std::uint16_t FromBcd(std::uint16_t v);

    // Reads "major.minor.revision" as the text version lines of firmware files write it (the
    // form scanf reads with "%u.%u.%u"): up to three decimal numbers separated by dots, each
    // after optional blanks and an optional plus sign. Returns how many parts were read (0 to
    // 3; the version is set when at least one was, parts not read are 0), or -1, leaving the
    // version as it was, when a part read does not fit its 16 bits (above 65535, or negative):
    // such a text is no version.
    static int ReadText(const char* text, CQvVersionInfo& version);

    std::int32_t m_boundImage = 0;

private:
    static std::uint16_t Convert(std::uint32_t value, bool isBcd) {
        const auto low = static_cast<std::uint16_t>(value & 0xFFFFu);
        return isBcd ? FromBcd(low) : low;
    }

    std::uint16_t m_major = 0;
    std::uint16_t m_minor = 0;
    std::uint16_t m_revision = 0;
};

// Owning array of version records; the constructor creates count records named "CQvVersionInfo".
class CQvVersionInfoPtrArray : public CQvPtrArray<CQvVersionInfo> {
public:
    explicit CQvVersionInfoPtrArray(std::uint32_t count, const char* objectName = "CQvVersionInfoPtrArray");
};
