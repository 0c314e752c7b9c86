#include "firmware/QvFwComponent.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>

#include "config/QvConfigInfo.h"
#include "foundation/QvFormat.h"
#include "foundation/QvGlobals.h"
#include "platform/QvLittleEndian.h"

namespace {

constexpr std::uint8_t kImageMarker[5] = {0x1A, 'Q', 'V', 'R', 'X'};
constexpr std::uint32_t kCountResourceId = 154;
constexpr std::uint32_t kEntriesResourceId = 153;
constexpr std::uint32_t kNameChars = 129;

struct FixedId {
    const char* name;
    std::int32_t id;
};
// The recovery-driver files carry fixed ids.
constexpr FixedId kDriverFiles[] = {
    {"qvrx3rec.sys", 160},    {"qvrx3rec.inf", 161},    {"qvrx3rec.cat", 162},
    {"qvrx3recx64.sys", 163}, {"qvrx3recx64.inf", 164}, {"qvrx3recx64.cat", 165},
};

using qvle::Get32;

bool Has(const std::uint8_t* p, const char* text) { return std::memcmp(p, text, std::strlen(text)) == 0; }

// UTF-16LE name (zero-terminated within room characters) as UTF-8.
std::string NarrowName(const std::uint8_t* p, std::uint32_t room) {
    std::string out;
    for (std::uint32_t i = 0; i < room; ++i) {
        std::uint32_t c = static_cast<std::uint32_t>(p[2 * i]) | static_cast<std::uint32_t>(p[2 * i + 1]) << 8;
        if (c == 0) break;
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

void ParseVersion(const std::string& text, CQvVersionInfo& version) {
    unsigned major = 0, minor = 0, revision = 0;
    if (std::sscanf(text.c_str(), "%u.%u.%u", &major, &minor, &revision) >= 1)
        version.Set(static_cast<std::uint16_t>(major), static_cast<std::uint16_t>(minor),
                    static_cast<std::uint16_t>(revision));
}

}  // namespace

CQvFwComponent::CQvFwComponent(CQvOwner* owner, std::uint8_t componentIndex, std::uint16_t langId,
                               const char* objectName)
    : CQvBase(objectName), m_owner(owner), m_componentIndex(componentIndex), m_language(langId) {
    CQvConfigInfo* config = m_owner ? m_owner->GetConfig() : nullptr;
    if (config) config->GetDriveFileName(m_componentIndex, m_fileName);
    if (m_fileName.empty()) {
        m_lastError = QV_E_NO_FILE_NAME;
        return;
    }
    try {
        m_header.assign(kHeaderSize, 0);
    } catch (const std::bad_alloc&) {
        m_lastError = QV_E_NO_MEMORY;
        return;
    }
    (void)Load();
    if (m_owner) {
        if (CQvError* error = m_owner->GetError()) error->Record(*this, m_componentIndex);
    }
}

CQvFwComponent::~CQvFwComponent() = default;

bool CQvFwComponent::IsUpdaterComponent() const {
    CQvConfigInfo* config = m_owner ? m_owner->GetConfig() : nullptr;
    std::uint8_t updater = 0xFF;
    return config && config->FindUpdaterEntry(updater) == QV_OK && updater == m_componentIndex;
}

std::uint8_t CQvFwComponent::RecognizeLayout(const std::uint8_t* header) {
    if (Has(header + 20, "QVRX")) return Has(header + 52, "kvrz") ? QvFwLayoutNewBootImage : QvFwLayoutOldBootImage;
    if (Has(header + 20, "RSRC")) return QvFwLayoutResourceImage;
    return QvFwLayoutTextPrefixed;
}

QvResult CQvFwComponent::Load() {
    if (m_file.is_open()) m_file.close();
    m_file.clear();
    m_fromResource = false;
    m_loaded = false;
    std::vector<std::uint8_t>().swap(m_resourceData);
    m_resourceSize = 0;
    CQvConfigInfo* config = m_owner ? m_owner->GetConfig() : nullptr;
    if (config) config->GetDriveFileName(m_componentIndex, m_fileName);

    if (config && config->GetUseDiskFiles() && !m_fileName.empty()) {
        m_file.open(m_fileName, std::ios::binary | std::ios::in);
        if (m_file.is_open()) {
            std::error_code ec;
            const std::filesystem::path full = std::filesystem::absolute(m_fileName, ec);
            if (m_owner) m_owner->LogF("  Opened firmware file %s.", ec ? m_fileName.c_str() : full.string().c_str());
        }
    }
    if (m_file.is_open()) {
        m_loaded = true;
    } else if (LoadBoundCopy(m_fileName)) {
        m_fromResource = true;
        m_loaded = true;
    }
    if (!m_loaded) return QV_E_OPEN_FIRMWARE_FILE;

    std::vector<std::uint8_t> bytes;
    const QvResult readResult = ReadAll(bytes);
    // Header: the first 96 bytes (zeros beyond a shorter file).
    m_header.assign(kHeaderSize, 0);
    std::copy_n(bytes.begin(), std::min<std::size_t>(bytes.size(), kHeaderSize), m_header.begin());
    m_layout = RecognizeLayout(m_header.data());
    m_productVersion.Set(0, 0, 0);
    m_componentVersion.Set(0, 0, 0);
    m_versionState = QvFwVersionsNone;
    m_image.reset();
    m_hasFirmwareFlags = false;
    m_firmwareFlags = 0;

    if (readResult != QV_OK) {
        m_lastError = readResult;
        return QV_OK;
    }
    m_hasFirmwareFlags = m_layout == QvFwLayoutNewBootImage && !IsUpdaterComponent();
    m_firmwareFlags = m_hasFirmwareFlags ? static_cast<std::uint16_t>(m_header[26] | m_header[27] << 8) : 0;
    if (m_layout == QvFwLayoutTextPrefixed) {
        ScanVersionLines(bytes);
    } else {
        TakeBinaryVersions();
    }
    m_lastError = ReadTheImage(bytes);
    // The image is now held on its own; the bound data need not stay twice in memory.
    std::vector<std::uint8_t>().swap(m_resourceData);
    return QV_OK;
}

QvResult CQvFwComponent::ReadAll(std::vector<std::uint8_t>& bytes) {
    try {
        if (m_fromResource) {
            bytes = m_resourceData;
            return QV_OK;
        }
        m_file.clear();
        m_file.seekg(0, std::ios::end);
        const std::streamoff size = m_file.tellg();
        if (size < 0) return QV_E_READ_FIRMWARE_FILE;
        m_file.seekg(0, std::ios::beg);
        bytes.assign(static_cast<std::size_t>(size), 0);
        if (size > 0 && !m_file.read(reinterpret_cast<char*>(bytes.data()), size)) return QV_E_READ_FIRMWARE_FILE;
    } catch (const std::bad_alloc&) {
        return QV_E_NO_MEMORY;
    }
    return QV_OK;
}

void CQvFwComponent::TakeBinaryVersions() {
    const std::uint8_t* h = m_header.data();
    const bool isNew = m_layout == QvFwLayoutNewBootImage;
    const std::uint32_t product = isNew ? 64 : 24;
    const std::uint32_t component = isNew ? 76 : 36;
    m_productVersion.SetMajor(Get32(h + product), true);
    m_productVersion.SetMinor(Get32(h + product + 4), true);
    m_productVersion.SetRevision(Get32(h + product + 8), true);
    m_componentVersion.SetMajor(Get32(h + component), true);
    m_componentVersion.SetMinor(Get32(h + component + 4), true);
    m_componentVersion.SetRevision(Get32(h + component + 8), true);
}

QvResult CQvFwComponent::ScanVersionLines(const std::vector<std::uint8_t>& bytes) {
    static const std::string kProduct = "Product Version:";
    static const std::string kComponent = "Component Version:";
    m_versionState = QvFwVersionsNone;
    bool product = false;
    bool component = false;
    std::size_t pos = 0;
    while (pos < bytes.size() && !(product && component)) {
        // A line ends at CR or LF; a longer one is taken in pieces of 80 characters.
        std::size_t end = pos;
        while (end < bytes.size() && end - pos < kLineLength && bytes[end] != '\r' && bytes[end] != '\n') ++end;
        const std::string line(reinterpret_cast<const char*>(bytes.data() + pos), end - pos);
        pos = end;
        if (pos < bytes.size() && (bytes[pos] == '\r' || bytes[pos] == '\n')) ++pos;

        std::size_t at = line.find(kProduct);
        if (at != std::string::npos) {
            ParseVersion(line.substr(at + kProduct.size()), m_productVersion);
            product = true;
        } else if ((at = line.find(kComponent)) != std::string::npos) {
            ParseVersion(line.substr(at + kComponent.size()), m_componentVersion);
            component = true;
        } else {
            continue;
        }
        m_versionState = product && component ? QvFwVersionsBoth : product ? QvFwVersionsProduct : QvFwVersionsComponent;
    }
    return QV_OK;
}

QvResult CQvFwComponent::ReadTheImage(const std::vector<std::uint8_t>& bytes) {
    std::vector<std::uint8_t> image;
    try {
        if (m_layout == QvFwLayoutTextPrefixed && m_versionState != QvFwVersionsNone) {
            const auto found = std::search(bytes.begin(), bytes.end(), std::begin(kImageMarker), std::end(kImageMarker));
            if (found == bytes.end()) return QV_E_READ_FIRMWARE_FILE;
            image.assign(found + sizeof kImageMarker, bytes.end());
        } else {
            image = bytes;
        }
    } catch (const std::bad_alloc&) {
        return QV_E_NO_MEMORY;
    }
    if (m_componentIndex >= 3 && m_componentIndex <= 5) ApplyStamp(image);
    if (image.size() > CQvByteArray::kMaxElements) return QV_E_NO_MEMORY;
    std::unique_ptr<CQvByteArray> array(new (std::nothrow)
                                            CQvByteArray(image.data(), static_cast<std::uint32_t>(image.size())));
    if (!array || array->GetLastError() != QV_OK) return QV_E_NO_MEMORY;
    m_image = std::move(array);
    return QV_OK;
}

bool CQvFwComponent::ApplyStamp(std::vector<std::uint8_t>& image) {
    static const char kStamp[8] = {'m', 'a', 'r', 'v', 'o', 'l', 'e', 'n'};
    for (std::size_t block = 0; block + 24 <= image.size(); block += 16) {
        const std::uint8_t* p = image.data() + block;
        if (!(p[0] == 0xFF && p[1] == 0xFF && p[2] == 0xFF && p[3] == 0xFF && Has(p + 20, "RSRC"))) continue;
        // The first such block decides: its offset number must lie inside the image.
        if (block + 2050 >= image.size()) return false;
        const std::size_t n = static_cast<std::size_t>(image[block + 2048]) |
                              static_cast<std::size_t>(image[block + 2049]) << 8 |
                              static_cast<std::size_t>(image[block + 2050]) << 16;
        const std::size_t target = block + n + 4;
        if (target + sizeof kStamp > image.size()) return false;
        std::memcpy(image.data() + target, kStamp, sizeof kStamp);
        return true;
    }
    return false;
}

std::uint64_t CQvFwComponent::GetSectorCount(std::uint32_t sectorSize) const {
    if (sectorSize == 0) return 0;
    return (GetImageSize() + sectorSize - 1) / sectorSize;
}

QvResult CQvFwComponent::ReadImage(std::uint64_t offset, std::uint32_t length, CQvByteArray& out) const {
    if (out.GetCount() != length) {
        const QvResult r = out.Resize(length);
        if (r != QV_OK) return r;
    }
    if (length == 0) return QV_OK;
    out.Fill(0xFF);
    const std::uint64_t size = GetImageSize();
    if (offset >= size) return QV_OK;
    const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(length, size - offset));
    return out.SetBytes(m_image->GetData() + offset, n, 0);
}

QvResult CQvFwComponent::ReadImageBytes(std::uint64_t offset, std::uint32_t length, std::uint8_t* out) const {
    if (length && !out) return QV_E_BAD_REQUEST;
    CQvByteArray temp(length);
    if (temp.GetLastError() != QV_OK) return QV_E_NO_MEMORY;
    const QvResult r = ReadImage(offset, length, temp);
    if (r != QV_OK) return r;
    if (length) std::memcpy(out, temp.GetData(), length);
    return QV_OK;
}

QvResult CQvFwComponent::GetProductVersion(CQvVersionInfo& version) const {
    version.Set(m_productVersion.GetMajor(), m_productVersion.GetMinor(), m_productVersion.GetRevision());
    return QV_OK;
}

QvResult CQvFwComponent::GetComponentVersion(CQvVersionInfo& version) const {
    version.Set(m_componentVersion.GetMajor(), m_componentVersion.GetMinor(), m_componentVersion.GetRevision());
    return QV_OK;
}

std::int32_t CQvFwComponent::GetResourceId(const std::string& fileName, std::uint16_t langId) const {
    if (langId == 0) langId = m_language;
    for (const FixedId& fixed : kDriverFiles) {
        if (fileName == fixed.name) return fixed.id;
    }
    qvplat::IResourceStore* store = g_globals.ResourceStore();
    if (!store) return -1;
    std::vector<std::uint8_t> countData, entries;
    if (!store->Find(kSettingsResourceType, kCountResourceId, kSettingsLanguage, countData) || countData.size() < 4)
        return -1;
    if (!store->Find(kSettingsResourceType, kEntriesResourceId, kSettingsLanguage, entries)) return -1;
    const std::uint32_t count = Get32(countData.data());
    std::int32_t id = -1;
    for (std::uint32_t i = 0; i < count && (static_cast<std::uint64_t>(i) + 1) * kBoundEntrySize <= entries.size();
         ++i) {
        const std::uint8_t* e = entries.data() + static_cast<std::size_t>(i) * kBoundEntrySize;
        const std::uint16_t lang = static_cast<std::uint16_t>(e[4] | e[5] << 8);
        if (lang != langId) continue;
        if (NarrowName(e + 6, kNameChars) == fileName) id = static_cast<std::int32_t>(Get32(e));
    }
    return id;
}

bool CQvFwComponent::LoadBoundCopy(const std::string& fileName) {
    const std::int32_t id = GetResourceId(fileName, 0);
    qvplat::IResourceStore* store = g_globals.ResourceStore();
    if (id < 0 || !store) return false;
    std::vector<std::uint8_t> data;
    const std::uint16_t languages[3] = {m_language, static_cast<std::uint16_t>(m_language & 0x3FF), kSettingsLanguage};
    for (const std::uint16_t lang : languages) {
        if (store->Find(kFirmwareResourceType, static_cast<std::uint32_t>(id), lang, data)) {
            m_resourceData = std::move(data);
            m_resourceSize = static_cast<std::uint32_t>(m_resourceData.size());
            return true;
        }
    }
    return false;
}
