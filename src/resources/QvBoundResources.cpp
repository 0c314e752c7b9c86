#include "resources/QvBoundResources.h"

#include <algorithm>

#include "foundation/QvGlobals.h"

bool CQvResourceStore::Find(const std::string& type, std::uint32_t id, std::uint16_t langId,
                            std::vector<std::uint8_t>& out) {
    const QvBoundResource* exact = nullptr;
    const QvBoundResource* neutral = nullptr;
    const QvBoundResource* first = nullptr;
    for (const QvBoundResource& r : m_entries) {
        if (r.id != id || type != r.type) continue;
        if (!first) first = &r;
        if (r.langId == langId && !exact) exact = &r;
        if (r.langId == 0 && !neutral) neutral = &r;
    }
    const QvBoundResource* found = exact ? exact : neutral;
    if (!found && langId == 0) found = first;
    if (!found) return false;
    out.assign(found->data, found->data + found->size);
    return true;
}

std::vector<std::uint32_t> CQvResourceStore::List(const std::string& type) {
    std::vector<std::uint32_t> ids;
    for (const QvBoundResource& r : m_entries)
        if (type == r.type) ids.push_back(r.id);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

void CQvMemoryResourceStore::Add(const std::string& type, std::uint32_t id, std::uint16_t langId,
                                 std::vector<std::uint8_t> data) {
    auto owned = std::make_unique<Owned>();
    owned->type = type;
    owned->data = std::move(data);
    m_entries.push_back({owned->type.c_str(), id, langId, owned->data.data(), owned->data.size()});
    m_owned.push_back(std::move(owned));
}

void CQvMemoryResourceStore::AddSettingsValue(std::uint32_t id, std::uint32_t value) {
    Add(kQvResTypeSettings, id, kQvResLangSettings,
        {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
         static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)});
}

qvplat::IResourceStore& QvBuiltinResourceStore() {
    static CQvResourceStore store(QvBuiltinResourceList());
    return store;
}

void QvInstallBuiltinResourceStore() { g_globals.SetResourceStore(&QvBuiltinResourceStore()); }

bool QvReadSettingsValue(std::uint32_t id, std::uint32_t& value) {
    qvplat::IResourceStore* store = g_globals.ResourceStore();
    std::vector<std::uint8_t> data;
    if (!store || !store->Find(kQvResTypeSettings, id, kQvResLangSettings, data) || data.size() < 4) return false;
    value = static_cast<std::uint32_t>(data[0]) | (static_cast<std::uint32_t>(data[1]) << 8) |
            (static_cast<std::uint32_t>(data[2]) << 16) | (static_cast<std::uint32_t>(data[3]) << 24);
    return true;
}

bool QvReadSettingsWords(std::uint32_t id, std::vector<std::uint16_t>& words) {
    qvplat::IResourceStore* store = g_globals.ResourceStore();
    std::vector<std::uint8_t> data;
    if (!store || !store->Find(kQvResTypeSettings, id, kQvResLangSettings, data)) return false;
    words.clear();
    for (std::size_t i = 0; i + 1 < data.size(); i += 2)
        words.push_back(static_cast<std::uint16_t>(data[i] | (data[i + 1] << 8)));
    return true;
}
