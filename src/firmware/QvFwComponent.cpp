#include "firmware/QvFwComponent.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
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

// The version after a label. FALSE when a number there does not fit its part: the line is then
// no version line. A label followed by nothing readable leaves the version at 0.0.0.
bool ParseVersion(const std::string& text, CQvVersionInfo& version) {
    return CQvVersionInfo::ReadText(text.c_str(), version) >= 0;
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

// ---------------------------------------------------------------------------------------------
// What one read of a firmware file gives: its header, layout, versions and image bytes (with the
// stamp applied). It is made once and never changed, so every component of the same file
// borrows the same bytes; the file is read again only when its size or modification time moved.

struct CQvFwComponent::LoadedFile {
    std::vector<std::uint8_t> header;
    std::uint8_t layout = QvFwLayoutTextPrefixed;
    std::uint16_t product[3] = {};
    std::uint16_t component[3] = {};
    bool productRaw = false;  // binary layouts: the values are BCD words
    std::uint8_t versionState = QvFwVersionsNone;
    QvResult imageResult = QV_OK;
    std::shared_ptr<const CQvByteArray> image;
};

namespace {

struct CachedFile {
    std::string key;
    std::uintmax_t size = 0;
    std::filesystem::file_time_type mtime{};
    std::shared_ptr<const CQvFwComponent::LoadedFile> file;
};

// A file read within one tick of its file system's clock after it was written may be written
// again with the same time stamp: such a read is not kept. File systems keep times in ticks
// of a few milliseconds; FAT keeps even seconds (times without a fraction are taken for it).
std::chrono::milliseconds TimeStampTick(std::filesystem::file_time_type mtime) {
    const auto sinceEpoch = mtime.time_since_epoch();
    const bool wholeSeconds = sinceEpoch % std::chrono::seconds(1) == decltype(sinceEpoch)::zero();
    return wholeSeconds ? std::chrono::milliseconds(2000) : std::chrono::milliseconds(20);
}

std::mutex& CacheMutex() {
    static std::mutex m;
    return m;
}
std::vector<CachedFile>& Cache() {
    static std::vector<CachedFile> cache;
    return cache;
}

std::shared_ptr<const CQvFwComponent::LoadedFile> FindCached(const std::string& key, std::uintmax_t size,
                                                             std::filesystem::file_time_type mtime) {
    std::lock_guard<std::mutex> lock(CacheMutex());
    for (const CachedFile& c : Cache()) {
        if (c.key == key) return c.size == size && c.mtime == mtime ? c.file : nullptr;
    }
    return nullptr;
}

void Remember(const std::string& key, std::uintmax_t size, std::filesystem::file_time_type mtime,
              std::shared_ptr<const CQvFwComponent::LoadedFile> file) {
    std::lock_guard<std::mutex> lock(CacheMutex());
    auto& cache = Cache();
    auto it = std::find_if(cache.begin(), cache.end(), [&](const CachedFile& c) { return c.key == key; });
    if (it == cache.end()) it = cache.insert(cache.end(), CachedFile{key, 0, {}, nullptr});
    it->size = size;
    it->mtime = mtime;
    it->file = std::move(file);
}

void Forget(const std::string& key) {
    std::lock_guard<std::mutex> lock(CacheMutex());
    auto& cache = Cache();
    cache.erase(std::remove_if(cache.begin(), cache.end(), [&](const CachedFile& c) { return c.key == key; }),
                cache.end());
}

}  // namespace

void CQvFwComponent::ForgetLoadedFiles() {
    std::lock_guard<std::mutex> lock(CacheMutex());
    Cache().clear();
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

    std::string fullName;
    if (config && config->GetUseDiskFiles() && !m_fileName.empty()) {
        // The file is read from the kit's folder; the bound copy below goes by its name.
        std::string path = m_fileName;
        (void)config->GetDriveFilePath(m_componentIndex, path);
        m_file.open(path, std::ios::binary | std::ios::in);
        if (m_file.is_open()) {
            std::error_code ec;
            const std::filesystem::path full = std::filesystem::absolute(path, ec);
            fullName = ec ? path : full.string();
            if (m_owner) m_owner->LogF("  Opened firmware file %s.", fullName.c_str());
        }
    }
    if (m_file.is_open()) {
        m_loaded = true;
    } else if (LoadBoundCopy(m_fileName)) {
        m_fromResource = true;
        m_loaded = true;
    }
    if (!m_loaded) return QV_E_OPEN_FIRMWARE_FILE;

    const bool stamped = m_componentIndex >= 3 && m_componentIndex <= 5;
    std::shared_ptr<const LoadedFile> file;
    if (m_fromResource) {
        // A bound copy is fetched from the program's resources anyway; it is taken as it came.
        file = Parse(ReadBoundCopy(), stamped);
    } else {
        const std::string key = "file:" + fullName + (stamped ? "#stamped" : "");
        std::error_code ec;
        const std::uintmax_t size = std::filesystem::file_size(fullName, ec);
        const auto mtime = ec ? std::filesystem::file_time_type{} : std::filesystem::last_write_time(fullName, ec);
        if (!ec) file = FindCached(key, size, mtime);
        if (!file) {
            file = Parse(ReadFile(), stamped);
            const bool settled = !ec && std::filesystem::file_time_type::clock::now() - mtime > TimeStampTick(mtime);
            if (file && file->imageResult == QV_OK && settled) Remember(key, size, mtime, file);
            else Forget(key);
        }
    }
    // The image is now held on its own; the bound data need not stay twice in memory.
    std::vector<std::uint8_t>().swap(m_resourceData);
    m_hasFirmwareFlags = false;
    m_firmwareFlags = 0;
    if (!file) {
        m_lastError = QV_E_NO_MEMORY;
        return QV_OK;
    }
    Take(*file);
    m_hasFirmwareFlags = file->imageResult == QV_OK && m_layout == QvFwLayoutNewBootImage && !IsUpdaterComponent();
    m_firmwareFlags = m_hasFirmwareFlags ? static_cast<std::uint16_t>(m_header[26] | m_header[27] << 8) : 0;
    return QV_OK;
}

void CQvFwComponent::Take(const LoadedFile& file) {
    m_header = file.header;
    m_layout = file.layout;
    m_versionState = file.versionState;
    m_productVersion.Set(0, 0, 0);
    m_componentVersion.Set(0, 0, 0);
    if (file.productRaw) {
        m_productVersion.SetMajor(file.product[0], true);
        m_productVersion.SetMinor(file.product[1], true);
        m_productVersion.SetRevision(file.product[2], true);
        m_componentVersion.SetMajor(file.component[0], true);
        m_componentVersion.SetMinor(file.component[1], true);
        m_componentVersion.SetRevision(file.component[2], true);
    } else {
        m_productVersion.Set(file.product[0], file.product[1], file.product[2]);
        m_componentVersion.Set(file.component[0], file.component[1], file.component[2]);
    }
    m_image = file.image;
    m_lastError = file.imageResult;
}

// The whole file, read straight into the array that becomes the image.
std::unique_ptr<CQvByteArray> CQvFwComponent::ReadFile() {
    auto bytes = std::unique_ptr<CQvByteArray>(new (std::nothrow) CQvByteArray(0));
    if (!bytes) return nullptr;
    m_file.clear();
    m_file.seekg(0, std::ios::end);
    const std::streamoff size = m_file.tellg();
    m_file.seekg(0, std::ios::beg);
    if (size < 0) {
        bytes->SetLastError(QV_E_READ_FIRMWARE_FILE);
        return bytes;
    }
    if (static_cast<std::uint64_t>(size) > CQvByteArray::kMaxElements ||
        bytes->ResizeForOverwrite(static_cast<std::uint32_t>(size)) != QV_OK) {
        bytes->SetLastError(QV_E_NO_MEMORY);
        return bytes;
    }
    if (size > 0 && !m_file.read(reinterpret_cast<char*>(bytes->GetData()), size)) bytes->SetLastError(QV_E_READ_FIRMWARE_FILE);
    return bytes;
}

std::unique_ptr<CQvByteArray> CQvFwComponent::ReadBoundCopy() {
    if (m_resourceData.size() > CQvByteArray::kMaxElements) {
        auto bytes = std::unique_ptr<CQvByteArray>(new (std::nothrow) CQvByteArray(0));
        if (bytes) bytes->SetLastError(QV_E_NO_MEMORY);
        return bytes;
    }
    return std::unique_ptr<CQvByteArray>(new (std::nothrow) CQvByteArray(
        m_resourceData.data(), static_cast<std::uint32_t>(m_resourceData.size())));
}

std::shared_ptr<const CQvFwComponent::LoadedFile> CQvFwComponent::Parse(std::unique_ptr<CQvByteArray> bytes,
                                                                        bool stamped) {
    std::shared_ptr<LoadedFile> file;
    try {
        file = std::make_shared<LoadedFile>();
        file->header.assign(kHeaderSize, 0);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    if (!bytes) {
        file->imageResult = QV_E_NO_MEMORY;
        return file;
    }
    if (bytes->GetLastError() != QV_OK) {
        // Nothing of a file that could not be read counts: zero header, versions 0.0.0.
        file->imageResult = bytes->GetLastError();
        return file;
    }
    const std::uint8_t* data = bytes->GetData();
    const std::uint32_t size = bytes->GetCount();
    // Header: the first 96 bytes (zeros beyond a shorter file).
    if (size) std::copy_n(data, std::min<std::uint32_t>(size, kHeaderSize), file->header.begin());
    file->layout = RecognizeLayout(file->header.data());
    // A file shorter than its header is no image of any layout: writing it would leave the
    // drive erased, and the player with nothing to boot.
    if (size < kHeaderSize) {
        file->imageResult = QV_E_READ_FIRMWARE_FILE;
        return file;
    }
    if (file->layout == QvFwLayoutTextPrefixed) {
        ScanVersionLines(data, size, *file);
    } else {
        const std::uint8_t* h = file->header.data();
        const bool isNew = file->layout == QvFwLayoutNewBootImage;
        const std::uint32_t product = isNew ? 64 : 24;
        const std::uint32_t component = isNew ? 76 : 36;
        file->productRaw = true;
        for (int i = 0; i < 3; ++i) {
            file->product[i] = static_cast<std::uint16_t>(Get32(h + product + 4 * i));
            file->component[i] = static_cast<std::uint16_t>(Get32(h + component + 4 * i));
        }
    }
    if (file->layout == QvFwLayoutTextPrefixed && file->versionState != QvFwVersionsNone) {
        // The image is what follows the first marker: moved to the front of the same bytes.
        const std::uint8_t* end = data + size;
        const std::uint8_t* found = std::search(data, end, std::begin(kImageMarker), std::end(kImageMarker));
        if (found == end) {
            file->imageResult = QV_E_READ_FIRMWARE_FILE;
            return file;
        }
        const std::uint32_t from = static_cast<std::uint32_t>(found - data) + sizeof kImageMarker;
        // Nothing after the marker: there is nothing to write.
        if (from >= size) {
            file->imageResult = QV_E_READ_FIRMWARE_FILE;
            return file;
        }
        std::memmove(bytes->GetData(), data + from, size - from);
        bytes->Truncate(size - from);
    }
    if (stamped) ApplyStamp(bytes->GetData(), bytes->GetCount());
    file->image = std::shared_ptr<const CQvByteArray>(std::move(bytes));
    return file;
}

void CQvFwComponent::ScanVersionLines(const std::uint8_t* bytes, std::uint32_t size, LoadedFile& file) {
    static const std::string kProduct = "Product Version:";
    static const std::string kComponent = "Component Version:";
    file.versionState = QvFwVersionsNone;
    bool product = false;
    bool component = false;
    CQvVersionInfo version("CQvVersionInfo");
    auto take = [&](const std::string& text, std::uint16_t* parts) {
        version.Set(0, 0, 0);
        if (!ParseVersion(text, version)) return false;
        parts[0] = version.GetMajor();
        parts[1] = version.GetMinor();
        parts[2] = version.GetRevision();
        return true;
    };
    std::size_t pos = 0;
    while (pos < size && !(product && component)) {
        // A line ends at CR or LF; a longer one is taken in pieces of 80 characters.
        std::size_t end = pos;
        while (end < size && end - pos < kLineLength && bytes[end] != '\r' && bytes[end] != '\n') ++end;
        const std::string line(reinterpret_cast<const char*>(bytes + pos), end - pos);
        pos = end;
        if (pos < size && (bytes[pos] == '\r' || bytes[pos] == '\n')) ++pos;

        std::size_t at = line.find(kProduct);
        if (at != std::string::npos) {
            if (!take(line.substr(at + kProduct.size()), file.product)) continue;
            product = true;
        } else if ((at = line.find(kComponent)) != std::string::npos) {
            if (!take(line.substr(at + kComponent.size()), file.component)) continue;
            component = true;
        } else {
            continue;
        }
        file.versionState = product && component ? QvFwVersionsBoth : product ? QvFwVersionsProduct : QvFwVersionsComponent;
    }
}

bool CQvFwComponent::ApplyStamp(std::vector<std::uint8_t>& image) { return ApplyStamp(image.data(), image.size()); }

bool CQvFwComponent::ApplyStamp(std::uint8_t* image, std::size_t size) {
    static const char kStamp[8] = {'m', 'a', 'r', 'v', 'o', 'l', 'e', 'n'};
    for (std::size_t block = 0; block + 24 <= size; block += 16) {
        const std::uint8_t* p = image + block;
        // One word compare per block for the common case.
        std::uint32_t head;
        std::memcpy(&head, p, 4);
        if (head != 0xFFFFFFFFu || !Has(p + 20, "RSRC")) continue;
        // The first such block decides: its offset number must lie inside the image.
        if (block + 2050 >= size) return false;
        const std::size_t n = static_cast<std::size_t>(image[block + 2048]) |
                              static_cast<std::size_t>(image[block + 2049]) << 8 |
                              static_cast<std::size_t>(image[block + 2050]) << 16;
        const std::size_t target = block + n + 4;
        if (target + sizeof kStamp > size) return false;
        std::memcpy(image + target, kStamp, sizeof kStamp);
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
    return ReadImageBytes(offset, length, out.GetData());
}

QvResult CQvFwComponent::ReadImageBytes(std::uint64_t offset, std::uint32_t length, std::uint8_t* out) const {
    if (length && !out) return QV_E_BAD_REQUEST;
    // The image bytes, then 0xFF for what lies past its end: each byte is written once.
    const std::uint64_t size = GetImageSize();
    const std::uint32_t n =
        offset >= size ? 0 : static_cast<std::uint32_t>(std::min<std::uint64_t>(length, size - offset));
    if (n) std::memcpy(out, m_image->GetData() + offset, n);
    if (n < length) std::memset(out + n, 0xFF, length - n);
    return QV_OK;
}

const std::uint8_t* CQvFwComponent::ImageBytesAt(std::uint64_t offset, std::uint32_t length) const {
    const std::uint64_t size = GetImageSize();
    if (offset > size || length > size - offset || !m_image) return nullptr;
    return m_image->GetData() + offset;
}

bool CQvFwComponent::ImageEquals(std::uint64_t offset, const std::uint8_t* data, std::uint32_t length) const {
    if (length && !data) return false;
    const std::uint64_t size = GetImageSize();
    const std::uint32_t n =
        offset >= size ? 0 : static_cast<std::uint32_t>(std::min<std::uint64_t>(length, size - offset));
    if (n && std::memcmp(data, m_image->GetData() + offset, n) != 0) return false;
    for (std::uint32_t i = n; i < length; ++i)
        if (data[i] != 0xFF) return false;
    return true;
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
