// Firmware files: the component reader (layout, versions, image, stamp), the version text of
// its version lines, and the emulator's own firmware reader, over any bytes.
#include "QvFuzzCheck.h"
#include "config/QvConfigInfo.h"
#include "emulator/QvEmuPlayer.h"
#include "foundation/QvGlobals.h"
#include "firmware/QvFwComponent.h"
#include "support/QvTestOwner.h"

namespace {

// The file reaches the component as its bound copy: no file system in the loop.
class OneFileStore : public qvplat::IResourceStore {
public:
    // Numbers go in low byte first, so 0x0409 becomes 09 04 at offset 4. The name takes every
    // second byte from offset 6: its five letters land at 6, 8, 10, 12 and 14, and the zero fill
    // supplies the bytes between them and the end of the text. It is the same name that rows of
    // Table() carry.
    explicit OneFileStore(std::vector<std::uint8_t> file) : m_file(std::move(file)) {
        m_count = {1, 0, 0, 0};
        m_index.assign(264, 0);
        m_index[0] = 77;          // resource id
        m_index[4] = 0x09;        // LANGID 0x0409
        m_index[5] = 0x04;
        const char* name = "fw.sb";
        for (std::size_t i = 0; name[i]; ++i) m_index[6 + 2 * i] = static_cast<std::uint8_t>(name[i]);
    }
    // The language is ignored, and a type or id not matched here returns false with out untouched.
    bool Find(const std::string& type, std::uint32_t id, std::uint16_t, std::vector<std::uint8_t>& out) override {
        if (type == CQvFwComponent::kSettingsResourceType && id == 154) return out = m_count, true;
        if (type == CQvFwComponent::kSettingsResourceType && id == 153) return out = m_index, true;
        if (type == CQvFwComponent::kFirmwareResourceType && id == 77) return out = m_file, true;
        return false;
    }
    std::vector<std::uint32_t> List(const std::string&) override { return {77}; }

private:
    std::vector<std::uint8_t> m_file, m_count, m_index;
};

std::vector<QvDriveTableEntry> Table() {
    return {
        {"", "Data Drive", 0, 0x0A, 0},         {"", "Janus Drive", 2, 0x0B, 0},
        {"fw.sb", "Persistent Data", 2, 0x0C, 0}, {"fw.sb", "Application Image 1", 1, 0x50, 5120},
        {"fw.sb", "Application Image 2", 1, 0x60, 5120}, {"fw.sb", "Application Image 3", 1, 0x70, 5120},
        {"fw.sb", "Updater", 1, 0xFF, 0},
    };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    QvFuzzInput in(data, size);
    // Rows 0 and 1 of Table() name no file, so the first input byte picks among rows 2 to 6: a
    // byte of 8 gives 2 + 8 % 5 = 5, Application Image 3.
    const std::uint8_t index = static_cast<std::uint8_t>(2 + in.Byte() % 5);
    const std::vector<std::uint8_t> file = in.Rest();

    OneFileStore store(file);
    CQvConfigInfo config(Table());
    config.SetUseDiskFiles(false);
    CQvTestOwner owner;
    owner.m_config = &config;
    // The global is handed the address of a local, so it has to be cleared before store goes out
    // of scope. The inner block ends the component's life before that happens.
    g_globals.SetResourceStore(&store);
    {
        CQvFwComponent component(&owner, index, 0x0409);
        // Even unusable bytes must count as loaded from the resource; a bad file shows in
        // GetLastError() instead.
        QV_FUZZ_CHECK(component.IsLoaded() && component.IsFromResource());
        const QvResult error = component.GetLastError();
        QV_FUZZ_CHECK(error == QV_OK || error == QV_E_READ_FIRMWARE_FILE || error == QV_E_NO_MEMORY);
        // A file shorter than its header never gives an image to write, nor does an empty one.
        if (file.size() < CQvFwComponent::kHeaderSize) QV_FUZZ_CHECK(error != QV_OK && component.GetImageSize() == 0);
        if (error == QV_OK) QV_FUZZ_CHECK(component.GetImageSize() > 0 && component.GetImageSize() <= file.size());
        for (const std::uint32_t sector : {0u, 1u, 512u, 2048u}) (void)component.GetSectorCount(sector);
        CQvByteArray chunk(0);
        const std::uint64_t imageSize = component.GetImageSize();
        // For a 1000-byte image these are 0, 500, 1000 and 1007. Reads at or past the end must
        // succeed too and still give 512 bytes, so the chunk's length does not tell how much image
        // it holds.
        for (const std::uint64_t offset : {std::uint64_t{0}, imageSize / 2, imageSize, imageSize + 7}) {
            QV_FUZZ_CHECK(component.ReadImage(offset, 512, chunk) == QV_OK);
            QV_FUZZ_CHECK(chunk.GetCount() == 512);
        }
        CQvVersionInfo product, comp;
        component.GetProductVersion(product);
        component.GetComponentVersion(comp);
        (void)product.ToText();
        (void)comp.ToText();
    }
    g_globals.SetResourceStore(nullptr);

    // The version text on its own, as a line would carry it.
    const std::string text(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(file.size(), 80)));
    CQvVersionInfo version;
    const int parts = CQvVersionInfo::ReadText(text.c_str(), version);
    QV_FUZZ_CHECK(parts >= -1 && parts <= 3);

    // The stamp goes on a copy, because the emulator's reader below takes the file as it came.
    std::vector<std::uint8_t> stamped = file;
    (void)CQvFwComponent::ApplyStamp(stamped);
    QV_FUZZ_CHECK(stamped.size() == file.size());

    std::vector<std::uint8_t> image;
    qvemu::Version3 p, c;
    if (qvemu::ParseFirmwareFile(file, image, p, c)) QV_FUZZ_CHECK(image.size() <= file.size());
    return 0;
}
