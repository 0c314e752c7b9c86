/*
 * Checks how resources are found by type, id and language, in the built-in store and in a memory
 * store filled by the test. The QvReadSettings functions take no store: they ask the one installed
 * in g_globals, so a test installs its store before it reads. A StoreGuard declared first puts the
 * earlier store back when the test ends.
 */
#include <gtest/gtest.h>

#include <vector>

#include "foundation/QvGlobals.h"
#include "resources/QvBoundResources.h"

namespace {

// Restores the program's store after a test installed another.
struct StoreGuard {
    ~StoreGuard() { g_globals.SetResourceStore(saved); }
    // Read when the guard is constructed, so the guard has to come before any call that installs a
    // store.
    qvplat::IResourceStore* saved = g_globals.ResourceStore();
};

TEST(BoundResources, BuiltInSettingsValues) {
    StoreGuard guard;
    QvInstallBuiltinResourceStore();
    ASSERT_EQ(g_globals.ResourceStore(), &QvBuiltinResourceStore());
    struct Row {
        std::uint32_t id;
        bool present;
        std::uint32_t value;
    } rows[] = {{151, true, 6}, {152, true, 0}, {170, true, 1}, {171, true, 0},
                {172, true, 0}, {150, false, 0}, {155, false, 0}, {156, false, 0}};
    for (const Row& r : rows) {
        // The marker shows that a failed read leaves the caller's value alone. It also separates
        // id 152, present with value 0, from id 150, which is absent.
        std::uint32_t value = 0xDEADBEEF;
        EXPECT_EQ(QvReadSettingsValue(r.id, value), r.present) << r.id;
        EXPECT_EQ(value, r.present ? r.value : 0xDEADBEEF) << r.id;
    }
    // Each value is 4 bytes, little-endian, in the settings language only.
    std::vector<std::uint8_t> data;
    ASSERT_TRUE(QvBuiltinResourceStore().Find(kQvResTypeSettings, 151, kQvResLangSettings, data));
    EXPECT_EQ(data, (std::vector<std::uint8_t>{6, 0, 0, 0}));
    EXPECT_FALSE(QvBuiltinResourceStore().Find(kQvResTypeSettings, 151, 0x0409, data));
    EXPECT_FALSE(QvBuiltinResourceStore().Find(kQvResTypeFirmware, 151, kQvResLangSettings, data));
    EXPECT_EQ(QvBuiltinResourceStore().List(kQvResTypeSettings),
              (std::vector<std::uint32_t>{151, 152, 170, 171, 172}));
}

TEST(BoundResources, TestStoreAndLanguageRules) {
    StoreGuard guard;
    CQvMemoryResourceStore store;
    store.AddSettingsValue(156, 0x01020304);
    store.Add(kQvResTypeFirmware, 3, 0x0409, {1, 2, 3});
    store.Add(kQvResTypeFirmware, 3, 0x0407, {4});
    store.Add(kQvResTypeFirmware, 4, 0, {5, 6});
    // Read as little-endian words, 09 04 gives 0x0409 and 07 04 gives 0x0407. The fifth byte has
    // no partner and is dropped.
    store.Add(kQvResTypeSettings, 150, kQvResLangSettings, {0x09, 0x04, 0x07, 0x04, 0x11});
    g_globals.SetResourceStore(&store);

    std::uint32_t value = 0;
    EXPECT_TRUE(QvReadSettingsValue(156, value));
    EXPECT_EQ(value, 0x01020304u);
    // The built-in store has 151, this one does not: the installed store is the only one asked.
    EXPECT_FALSE(QvReadSettingsValue(151, value));
    // A table of LANGIDs; an odd trailing byte is ignored.
    std::vector<std::uint16_t> words;
    EXPECT_TRUE(QvReadSettingsWords(150, words));
    EXPECT_EQ(words, (std::vector<std::uint16_t>{0x0409, 0x0407}));

    struct Row {
        std::uint32_t id;
        std::uint16_t lang;
        bool found;
        std::vector<std::uint8_t> data;
    } rows[] = {
        {3, 0x0409, true, {1, 2, 3}},
        {3, 0x0407, true, {4}},
        {3, 0x040C, false, {}},   // no French copy and no neutral one
        {3, 0, true, {1, 2, 3}},  // any language: the first
        {4, 0x040C, true, {5, 6}},  // a neutral copy serves every language
        {5, 0, false, {}},
    };
    for (const Row& r : rows) {
        std::vector<std::uint8_t> data;
        EXPECT_EQ(store.Find(kQvResTypeFirmware, r.id, r.lang, data), r.found) << r.id << " " << r.lang;
        EXPECT_EQ(data, r.data) << r.id << " " << r.lang;
    }
    // Id 3 was added in two languages but is listed once.
    EXPECT_EQ(store.List(kQvResTypeFirmware), (std::vector<std::uint32_t>{3, 4}));
    // Without any store nothing is found.
    g_globals.SetResourceStore(nullptr);
    // The same id was found above, so the miss comes from the store being gone.
    EXPECT_FALSE(QvReadSettingsValue(156, value));
}

}  // namespace
