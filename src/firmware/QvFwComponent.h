// One firmware component image: the file that one configured drive of the player receives,
// read from the current folder or from a copy bound into the program. Recognizes the file
// layout, takes the product and component versions from it and offers the image bytes to the
// drive writers and the recovery downloads.
#pragma once

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "foundation/QvBase.h"
#include "foundation/QvByteArray.h"
#include "foundation/QvOwner.h"
#include "foundation/QvVersionInfo.h"

// File layouts.
enum QvFwLayout : std::uint8_t {
    QvFwLayoutNewBootImage = 0,  // "QVRX" at 20 and "kvrz" at 52
    QvFwLayoutOldBootImage = 1,  // "QVRX" at 20
    QvFwLayoutResourceImage = 2, // "RSRC" at 20
    QvFwLayoutTextPrefixed = 3,  // version lines, then 0x1A "QVRX" and the image
};

// Which version lines a text-prefixed file carried.
enum QvFwVersionState : std::uint8_t {
    QvFwVersionsProduct = 0,
    QvFwVersionsComponent = 1,
    QvFwVersionsBoth = 2,
    QvFwVersionsNone = 3,
};

class CQvFwComponent : public CQvBase {
public:
    static constexpr std::uint32_t kHeaderSize = 96;
    static constexpr std::uint32_t kLineLength = 80;
    static constexpr std::uint32_t kBoundEntrySize = 264;
    static constexpr std::uint16_t kSettingsLanguage = 0x7F;
    static constexpr const char* kFirmwareResourceType = "QVRXFWRESTYPE";
    static constexpr const char* kSettingsResourceType = "QVRXRESINFOTYPE";

    // GetLastError afterwards: 0, -69 (no file name configured), -12 (image not readable: a
    // read error, a file shorter than the 96-byte header, version lines without the marker or
    // with nothing after it) or -1; IsLoaded FALSE when neither a file nor a bound copy could be
    // opened.
    CQvFwComponent(CQvOwner* owner, std::uint8_t componentIndex, std::uint16_t langId,
                   const char* objectName = "CQvFwComponent");
    ~CQvFwComponent() override;
    CQvFwComponent(const CQvFwComponent&) = delete;
    CQvFwComponent& operator=(const CQvFwComponent&) = delete;

    // Re-opens the file or bound copy and takes header, versions and image from it: from the
    // read made by an earlier component of the same file while the file's size and modification
    // time are still those of that read, else from a new read. 0 or -11.
    QvResult Load();
    bool IsLoaded() const { return m_loaded; }
    bool IsFromResource() const { return m_fromResource; }

    std::uint64_t GetImageSize() const { return m_image ? m_image->GetCount() : 0; }
    // Sectors the image fills, rounded up; 0 for a sector size of 0.
    std::uint64_t GetSectorCount(std::uint32_t sectorSize) const;
    // length bytes of the image from offset into out (resized to length when it differs);
    // bytes past the end of the image read as 0xFF.
    QvResult ReadImage(std::uint64_t offset, std::uint32_t length, CQvByteArray& out) const;
    QvResult ReadImageBytes(std::uint64_t offset, std::uint32_t length, std::uint8_t* out) const;
    // The image bytes themselves when offset..offset+length lies inside the image, else null.
    const std::uint8_t* ImageBytesAt(std::uint64_t offset, std::uint32_t length) const;
    // TRUE when data equals what ReadImage gives for the same offset and length.
    bool ImageEquals(std::uint64_t offset, const std::uint8_t* data, std::uint32_t length) const;

    QvResult GetProductVersion(CQvVersionInfo& version) const;
    QvResult GetComponentVersion(CQvVersionInfo& version) const;

    // Id of the bound copy of a file in a language (0: the component's own), or -1.
    std::int32_t GetResourceId(const std::string& fileName, std::uint16_t langId) const;
    // Fetches the bound copy of a file into m_resourceData; FALSE when there is none.
    bool LoadBoundCopy(const std::string& fileName);

    // The flags word of a firmware image: only the new boot-image layout carries one, and the
    // updater's own image never counts. FALSE (and 0) when the file gives none.
    bool GetFirmwareFlags(std::uint16_t& flags) const {
        flags = m_firmwareFlags;
        return m_hasFirmwareFlags;
    }

    const std::string& GetFileName() const { return m_fileName; }
    std::uint8_t GetComponentIndex() const { return m_componentIndex; }
    std::uint8_t GetLayout() const { return m_layout; }
    std::uint8_t GetVersionState() const { return m_versionState; }
    const std::uint8_t* GetHeader() const { return m_header.data(); }
    const CQvByteArray* GetImage() const { return m_image.get(); }

    // Recognizes the layout from the first 96 bytes.
    static std::uint8_t RecognizeLayout(const std::uint8_t* header);
    // Writes "marvolen" into the resource block of an application image, when the block
    // exists and the text fits. TRUE when it was written.
    static bool ApplyStamp(std::vector<std::uint8_t>& image);
    static bool ApplyStamp(std::uint8_t* image, std::size_t size);

    // Every component of one file shares one read of it (see Load). Drops those reads, so that
    // the next Load of each file reads it again.
    static void ForgetLoadedFiles();

    struct LoadedFile;

private:
    std::unique_ptr<CQvByteArray> ReadFile();
    std::unique_ptr<CQvByteArray> ReadBoundCopy();
    static std::shared_ptr<const LoadedFile> Parse(std::unique_ptr<CQvByteArray> bytes, bool stamped);
    static void ScanVersionLines(const std::uint8_t* bytes, std::uint32_t size, LoadedFile& file);
    void Take(const LoadedFile& file);
    bool IsUpdaterComponent() const;

    CQvOwner* m_owner = nullptr;
    std::uint8_t m_componentIndex = 0;
    // The image bytes, shared read-only with every other component of the same file.
    std::shared_ptr<const CQvByteArray> m_image;
    CQvVersionInfo m_productVersion{"CQvVersionInfo"};
    CQvVersionInfo m_componentVersion{"CQvVersionInfo"};
    std::uint8_t m_versionState = QvFwVersionsNone;
    std::vector<std::uint8_t> m_header;
    std::uint8_t m_layout = QvFwLayoutTextPrefixed;
    std::vector<std::uint8_t> m_resourceData;
    std::uint32_t m_resourceSize = 0;
    std::ifstream m_file;
    std::string m_fileName;
    std::uint16_t m_language = 0;
    bool m_loaded = false;
    bool m_fromResource = false;
    bool m_hasFirmwareFlags = false;
    std::uint16_t m_firmwareFlags = 0;
};
