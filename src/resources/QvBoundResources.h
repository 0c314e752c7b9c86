// The files bound into the program: settings values ("QVRXRESINFOTYPE"), firmware copies
// ("QVRXFWRESTYPE") and the device-access rules ("QVRXRECVRESTYPE"). They are listed in
// resources/bound/manifest.txt and compiled in at build time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/QvPlatform.h"

inline constexpr const char* kQvResTypeSettings = "QVRXRESINFOTYPE";
inline constexpr const char* kQvResTypeFirmware = "QVRXFWRESTYPE";
inline constexpr const char* kQvResTypeRecovery = "QVRXRECVRESTYPE";
// Language of the settings resources (language-invariant).
inline constexpr std::uint16_t kQvResLangSettings = 0x7F;

// One bound resource.
struct QvBoundResource {
    const char* type;
    std::uint32_t id;
    std::uint16_t langId;
    const std::uint8_t* data;
    std::size_t size;
};

// A store over a list of resources. Find takes the entry of exactly that language; failing
// that, a language-neutral one (0); a request for language 0 takes the first entry of the id.
class CQvResourceStore : public qvplat::IResourceStore {
public:
    CQvResourceStore() = default;
    explicit CQvResourceStore(std::vector<QvBoundResource> entries) : m_entries(std::move(entries)) {}
    bool Find(const std::string& type, std::uint32_t id, std::uint16_t langId,
              std::vector<std::uint8_t>& out) override;
    std::vector<std::uint32_t> List(const std::string& type) override;

protected:
    std::vector<QvBoundResource> m_entries;
};

// A store that tests fill themselves; it keeps copies of the data.
class CQvMemoryResourceStore : public CQvResourceStore {
public:
    void Add(const std::string& type, std::uint32_t id, std::uint16_t langId, std::vector<std::uint8_t> data);
    // A settings value: 4 bytes, little-endian, language 0x7F.
    void AddSettingsValue(std::uint32_t id, std::uint32_t value);

private:
    struct Owned {
        std::string type;
        std::vector<std::uint8_t> data;
    };
    std::vector<std::unique_ptr<Owned>> m_owned;
};

// The resources compiled into the program (generated from the manifest).
const std::vector<QvBoundResource>& QvBuiltinResourceList();
// The store compiled into the program.
qvplat::IResourceStore& QvBuiltinResourceStore();
// Installs the built-in store into g_globals.
void QvInstallBuiltinResourceStore();

// A settings value (type "QVRXRESINFOTYPE", language 0x7F, 4 bytes little-endian) from the
// store installed in g_globals; false when it is absent or shorter than 4 bytes.
bool QvReadSettingsValue(std::uint32_t id, std::uint32_t& value);
// A settings resource read as an array of 16-bit little-endian values (the LANGID table 150).
bool QvReadSettingsWords(std::uint32_t id, std::vector<std::uint16_t>& words);
