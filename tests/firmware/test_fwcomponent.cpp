// Firmware component files: the four layouts, the versions, the flags word, the stamp of the
// application images, image reads past the end, and bound copies in the language order.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "config/QvConfigInfo.h"
#include "foundation/QvGlobals.h"
#include "firmware/QvFwComponent.h"
#include "support/QvTestOwner.h"

using Bytes = std::vector<std::uint8_t>;

namespace {

// Drive table of the tests: index 1 hidden without a file, 2 hidden with one, 3 to 5
// application images, 6 the updater.
std::vector<QvDriveTableEntry> Table() {
    return {
        {"", "Data Drive", 0, 0x0A, 0},        {"", "Janus Drive", 2, 0x0B, 0},
        {"hidden.bin", "Persistent Data", 2, 0x0C, 0}, {"firmware.sb", "Application Image 1", 1, 0x50, 5120},
        {"app2.sb", "Application Image 2", 1, 0x60, 5120}, {"app3.sb", "Application Image 3", 1, 0x70, 5120},
        {"updater.sb", "Updater", 1, 0xFF, 0},
    };
}

// A binary header: magic at 20 (and 52), a flags word at 26, BCD versions at the layout's places.
Bytes BinaryFile(const char* magic20, bool kvrz, std::size_t size) {
    Bytes b(size, 0x11);
    std::memset(b.data(), 0, 96);
    std::memcpy(&b[20], magic20, 4);
    if (kvrz) std::memcpy(&b[52], "kvrz", 4);
    b[26] = 0x00;
    b[27] = 0x01;  // flags 0x0100
    const std::size_t product = kvrz ? 64 : 24, component = kvrz ? 76 : 36;
    // Four decimal digits, big-endian: 0001 0002 0003 and 2006 0000 0012.
    const std::uint8_t pv[3][2] = {{0x00, 0x01}, {0x00, 0x02}, {0x00, 0x03}};
    const std::uint8_t cv[3][2] = {{0x20, 0x06}, {0x00, 0x00}, {0x00, 0x12}};
    for (int i = 0; i < 3; ++i) {
        std::memcpy(&b[product + 4 * i], pv[i], 2);
        std::memcpy(&b[component + 4 * i], cv[i], 2);
    }
    return b;
}

Bytes TextFile(const std::string& text, const Bytes& image, bool marker = true) {
    Bytes b(text.begin(), text.end());
    if (marker) b.insert(b.end(), {0x1A, 'Q', 'V', 'R', 'X'});
    b.insert(b.end(), image.begin(), image.end());
    return b;
}

// The resource block the stamp looks for: FF FF FF FF at 0, "RSRC" at 20, n at 2048.
Bytes WithResourceBlock(std::size_t size, std::size_t block, std::uint32_t n) {
    Bytes b(size, 0x22);
    if (block + 24 <= size) {
        std::memset(&b[block], 0xFF, 4);
        std::memcpy(&b[block + 20], "RSRC", 4);
    }
    for (int i = 0; i < 3; ++i)
        if (block + 2048 + i < size) b[block + 2048 + i] = static_cast<std::uint8_t>(n >> (8 * i));
    return b;
}

class MemoryStore : public qvplat::IResourceStore {
public:
    bool Find(const std::string& type, std::uint32_t id, std::uint16_t lang, std::vector<std::uint8_t>& out) override {
        auto it = m_items.find({type, id, lang});
        if (it == m_items.end()) return false;
        out = it->second;
        return true;
    }
    std::vector<std::uint32_t> List(const std::string&) override { return {}; }

    // Index entries (resource id, LANGID, file name) in resources 153 and 154.
    void SetIndex(const std::vector<std::tuple<std::uint32_t, std::uint16_t, std::string>>& entries) {
        Bytes count(4, 0), table;
        count[0] = static_cast<std::uint8_t>(entries.size());
        for (const auto& [id, lang, name] : entries) {
            Bytes e(264, 0);
            for (int i = 0; i < 4; ++i) e[i] = static_cast<std::uint8_t>(id >> (8 * i));
            e[4] = static_cast<std::uint8_t>(lang);
            e[5] = static_cast<std::uint8_t>(lang >> 8);
            for (std::size_t i = 0; i < name.size(); ++i) e[6 + 2 * i] = static_cast<std::uint8_t>(name[i]);
            table.insert(table.end(), e.begin(), e.end());
        }
        m_items[{"QVRXRESINFOTYPE", 154, 0x7F}] = count;
        m_items[{"QVRXRESINFOTYPE", 153, 0x7F}] = table;
    }
    std::map<std::tuple<std::string, std::uint32_t, std::uint16_t>, Bytes> m_items;
};

class FwComponentTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_old = std::filesystem::current_path();
        m_dir = std::filesystem::temp_directory_path() /
                ("qv_fw_" + std::to_string(::getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(m_dir);
        std::filesystem::current_path(m_dir);
        m_owner.m_config = &m_config;
        g_globals.SetResourceStore(&m_store);
    }
    void TearDown() override {
        g_globals.SetResourceStore(nullptr);
        std::filesystem::current_path(m_old);
        std::filesystem::remove_all(m_dir);
    }
    void WriteFile(const std::string& name, const Bytes& bytes) {
        std::ofstream(name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                   static_cast<std::streamsize>(bytes.size()));
    }
    static Bytes Image(const CQvFwComponent& c) {
        const CQvByteArray* image = c.GetImage();
        return image ? image->ToVector() : Bytes{};
    }

    std::filesystem::path m_old, m_dir;
    CQvConfigInfo m_config{Table()};
    CQvTestOwner m_owner;
    MemoryStore m_store;
};

TEST_F(FwComponentTest, BinaryLayoutsGiveBcdVersionsAndTheWholeFile) {
    struct Case {
        const char* what;
        Bytes file;
        std::uint8_t layout;
        bool setsFlags;
    } cases[] = {
        {"new boot image", BinaryFile("QVRX", true, 300), QvFwLayoutNewBootImage, true},
        {"old boot image", BinaryFile("QVRX", false, 300), QvFwLayoutOldBootImage, false},
        {"resource image", BinaryFile("RSRC", false, 300), QvFwLayoutResourceImage, false},
    };
    for (const Case& c : cases) {
        WriteFile("firmware.sb", c.file);
        CQvFwComponent component(&m_owner, 3, 0x0409);
        ASSERT_EQ(component.GetLastError(), QV_OK) << c.what;
        ASSERT_TRUE(component.IsLoaded());
        EXPECT_FALSE(component.IsFromResource());
        EXPECT_EQ(component.GetLayout(), c.layout) << c.what;
        CQvVersionInfo product, comp;
        component.GetProductVersion(product);
        component.GetComponentVersion(comp);
        EXPECT_EQ(product.ToText(), "001.002.003") << c.what;
        EXPECT_EQ(comp.ToText(), "2006.000.012") << c.what;
        EXPECT_EQ(Image(component), c.file) << c.what;
        std::uint16_t flags = 0xFFFF;
        EXPECT_EQ(component.GetFirmwareFlags(flags), c.setsFlags) << c.what;
        EXPECT_EQ(flags, c.setsFlags ? 0x0100 : 0) << c.what;
    }
    // The updater's own image never gives the flags word.
    WriteFile("updater.sb", BinaryFile("QVRX", true, 300));
    CQvFwComponent updater(&m_owner, 6, 0x0409);
    EXPECT_EQ(updater.GetLayout(), QvFwLayoutNewBootImage);
    std::uint16_t flags = 0xFFFF;
    EXPECT_FALSE(updater.GetFirmwareFlags(flags));
    EXPECT_EQ(flags, 0);
}

TEST_F(FwComponentTest, TextPrefixedFiles) {
    Bytes image(128);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7 + 1);
    const std::string longLine(100, 'x');
    struct Case {
        const char* what;
        Bytes file;
        QvResult error;
        const char* product;
        const char* component;
        std::uint8_t state;
        Bytes image;
    } cases[] = {
        {"both lines", TextFile("Product Version: 1.2.3\r\nComponent Version: 4.5.6\r\n", image), QV_OK,
         "001.002.003", "004.005.006", QvFwVersionsBoth, image},
        {"component line only", TextFile("Header\nComponent Version: 7.8.9\n", image), QV_OK, "000.000.000",
         "007.008.009", QvFwVersionsComponent, image},
        {"lines ending in CR only", TextFile("Product Version: 3.0.1\rComponent Version: 2.0.0\r", image), QV_OK,
         "003.000.001", "002.000.000", QvFwVersionsBoth, image},
        {"a line longer than 80 characters", TextFile(longLine + "\nProduct Version: 9.9.9\n", image), QV_OK,
         "009.009.009", "000.000.000", QvFwVersionsProduct, image},
        {"version lines but no marker", TextFile("Product Version: 1.2.3\n", image, false), QV_E_READ_FIRMWARE_FILE,
         "001.002.003", "000.000.000", QvFwVersionsProduct, {}},
        {"no version lines: the whole file", TextFile("just bytes\n", image, false), QV_OK, "000.000.000",
         "000.000.000", QvFwVersionsNone, TextFile("just bytes\n", image, false)},
        {"the largest version", TextFile("Product Version: 65535.65535.65535\n", image), QV_OK,
         "65535.65535.65535", "000.000.000", QvFwVersionsProduct, image},
        {"a number that does not fit: no version line",
         TextFile("Product Version: 99999.70000.1\nComponent Version: 4.5.6\n", image), QV_OK, "000.000.000",
         "004.005.006", QvFwVersionsComponent, image},
        {"a negative number: no version line", TextFile("Component Version: -1.2.3\nProduct Version: 2.0.0\n", image),
         QV_OK, "002.000.000", "000.000.000", QvFwVersionsProduct, image},
        {"no line fits: the whole file",
         TextFile("Product Version: 1.2.70000\nComponent Version: -1.2.3\n" + std::string(60, '.'), image, false),
         QV_OK, "000.000.000", "000.000.000", QvFwVersionsNone,
         TextFile("Product Version: 1.2.70000\nComponent Version: -1.2.3\n" + std::string(60, '.'), image, false)},
        {"nothing after the marker", TextFile("Product Version: 1.2.3\n" + std::string(80, '.'), {}), QV_E_READ_FIRMWARE_FILE,
         "001.002.003", "000.000.000", QvFwVersionsProduct, {}},
    };
    for (const Case& c : cases) {
        WriteFile("firmware.sb", c.file);
        CQvFwComponent component(&m_owner, 3, 0x0409);
        EXPECT_TRUE(component.IsLoaded()) << c.what;
        EXPECT_EQ(component.GetLastError(), c.error) << c.what;
        EXPECT_EQ(component.GetLayout(), QvFwLayoutTextPrefixed) << c.what;
        EXPECT_EQ(component.GetVersionState(), c.state) << c.what;
        CQvVersionInfo product, comp;
        component.GetProductVersion(product);
        component.GetComponentVersion(comp);
        EXPECT_EQ(product.ToText(), c.product) << c.what;
        EXPECT_EQ(comp.ToText(), c.component) << c.what;
        EXPECT_EQ(Image(component), c.image) << c.what;
    }
}

// A file shorter than the 96-byte header (an empty one too) is refused with -12 for every
// component, from a file or a bound copy, whatever its first bytes say: no image is kept, so no
// drive is erased for it. 96 bytes are enough.
TEST_F(FwComponentTest, FilesShorterThanTheHeaderAreRefusedForEveryComponent) {
    Bytes oldBoot24(24, 0);
    std::memcpy(&oldBoot24[20], "QVRX", 4);
    const Bytes textShort = TextFile("Product Version: 1.2.3\n", {1, 2, 3});
    Bytes newBoot95 = BinaryFile("QVRX", true, 300);
    newBoot95.resize(95);
    struct Case {
        const char* what;
        Bytes file;
        QvResult error;
    } cases[] = {
        {"empty", {}, QV_E_READ_FIRMWARE_FILE},
        {"24 bytes with QVRX at 20", oldBoot24, QV_E_READ_FIRMWARE_FILE},
        {"95 bytes of a new boot image", newBoot95, QV_E_READ_FIRMWARE_FILE},
        {"short text-prefixed file", textShort, QV_E_READ_FIRMWARE_FILE},
        {"96 bytes of an old boot image", BinaryFile("QVRX", false, 96), QV_OK},
    };
    for (const bool bound : {false, true}) {
        m_config.SetUseDiskFiles(!bound);
        for (std::uint8_t index = 2; index <= 6; ++index) {
            std::string name;
            m_config.GetDriveFileName(index, name);
            for (const Case& c : cases) {
                SCOPED_TRACE(std::string(c.what) + (bound ? ", bound copy " : ", file ") + name);
                if (bound) {
                    m_store.SetIndex({{900u + index, 0x0409, name}});
                    m_store.m_items[{"QVRXFWRESTYPE", 900u + index, 0x0409}] = c.file;
                } else {
                    WriteFile(name, c.file);
                }
                CQvFwComponent component(&m_owner, index, 0x0409);
                EXPECT_TRUE(component.IsLoaded());
                EXPECT_EQ(component.IsFromResource(), bound);
                EXPECT_EQ(component.GetLastError(), c.error);
                EXPECT_EQ(component.GetImageSize(), c.error == QV_OK ? c.file.size() : 0u);
                CQvVersionInfo product;
                component.GetProductVersion(product);
                if (c.error != QV_OK) {
                    EXPECT_EQ(product.ToText(), "000.000.000");
                }
            }
        }
    }
}

TEST_F(FwComponentTest, StampOnlyWhereTheBlockExistsAndTheTextFits) {
    auto stamped = [](Bytes b, std::size_t at) {
        std::memcpy(&b[at], "marvolen", 8);
        return b;
    };
    const Bytes fits = WithResourceBlock(4096, 32, 100);
    const Bytes noBlock(4096, 0x22);
    const Bytes unaligned = WithResourceBlock(4096, 40, 100);
    const Bytes targetOutside = WithResourceBlock(4096, 32, 4096);
    const Bytes numberOutside = WithResourceBlock(2000, 32, 100);  // bytes 2048..2050 of the block are missing
    const Bytes lastByte = WithResourceBlock(4096, 32, 4096 - 32 - 12);  // ends exactly at the end
    struct Case {
        const char* what;
        std::uint8_t index;
        Bytes image;
        Bytes expected;
    } cases[] = {
        {"block found", 4, fits, stamped(fits, 32 + 100 + 4)},
        {"text ends at the last byte", 5, lastByte, stamped(lastByte, 4096 - 8)},
        {"no block", 4, noBlock, noBlock},
        {"block not 16-aligned", 4, unaligned, unaligned},
        {"stamp would pass the end", 4, targetOutside, targetOutside},
        {"offset number outside the image", 4, numberOutside, numberOutside},
        {"not an application image", 2, fits, fits},
        {"the updater", 6, fits, fits},
    };
    for (const Case& c : cases) {
        std::string name;
        m_config.GetDriveFileName(c.index, name);
        WriteFile(name, c.image);
        CQvFwComponent component(&m_owner, c.index, 0x0409);
        ASSERT_EQ(component.GetLastError(), QV_OK) << c.what;
        EXPECT_EQ(Image(component), c.expected) << c.what;
    }
    // The stamp applies to the image of a text-prefixed file too.
    WriteFile("firmware.sb", TextFile("Product Version: 1.0.0\n", fits));
    CQvFwComponent text(&m_owner, 3, 0x0409);
    EXPECT_EQ(Image(text), stamped(fits, 32 + 100 + 4));
}

TEST_F(FwComponentTest, ImageReadsPastTheEndAreFF) {
    Bytes file(1025);
    for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<std::uint8_t>(i);
    std::memcpy(&file[20], "RSRC", 4);
    WriteFile("hidden.bin", file);
    CQvFwComponent component(&m_owner, 2, 0x0409);
    ASSERT_EQ(component.GetImageSize(), 1025u);
    EXPECT_EQ(component.GetSectorCount(512), 3u);
    EXPECT_EQ(component.GetSectorCount(0), 0u);

    CQvByteArray out(512);
    ASSERT_EQ(component.ReadImage(1024, 512, out), QV_OK);
    Bytes expected(512, 0xFF);
    expected[0] = file[1024];
    EXPECT_EQ(out.ToVector(), expected);
    ASSERT_EQ(component.ReadImage(5000, 512, out), QV_OK);
    EXPECT_EQ(out.ToVector(), Bytes(512, 0xFF));
    ASSERT_EQ(component.ReadImage(512, 512, out), QV_OK);
    EXPECT_EQ(out.ToVector(), Bytes(file.begin() + 512, file.begin() + 1024));
    std::uint8_t raw[4];
    ASSERT_EQ(component.ReadImageBytes(1023, 4, raw), QV_OK);
    EXPECT_EQ(Bytes(raw, raw + 4), (Bytes{file[1023], file[1024], 0xFF, 0xFF}));
}

TEST_F(FwComponentTest, NoFileNameAndNothingToOpen) {
    CQvFwComponent data(&m_owner, 0, 0x0409);
    EXPECT_EQ(data.GetLastError(), QV_E_NO_FILE_NAME);
    EXPECT_FALSE(data.IsLoaded());

    CQvFwComponent missing(&m_owner, 3, 0x0409);
    EXPECT_EQ(missing.GetLastError(), QV_OK);
    EXPECT_FALSE(missing.IsLoaded());
    EXPECT_EQ(missing.Load(), QV_E_OPEN_FIRMWARE_FILE);
    EXPECT_EQ(m_owner.m_error.GetComponentIndex(), 3);
}

TEST_F(FwComponentTest, TheLogNamesTheFullPathOfTheFileOpened) {
    WriteFile("firmware.sb", BinaryFile("QVRX", false, 200));
    CQvFwComponent component(&m_owner, 3, 0x0409);
    const std::string full = (std::filesystem::current_path() / "firmware.sb").string();
    EXPECT_EQ(m_owner.Lines(), std::vector<std::string>{"  Opened firmware file " + full + "."});
}

TEST_F(FwComponentTest, BoundCopiesInTheLanguageOrder) {
    const Bytes disk = BinaryFile("QVRX", false, 200);
    Bytes bound = BinaryFile("RSRC", false, 256);
    WriteFile("firmware.sb", disk);
    m_store.SetIndex({{500, 0x0409, "firmware.sb"}, {501, 0x0409, "firmware.sb"}, {600, 0x0407, "firmware.sb"},
                      {700, 0x0409, "app2.sb"}});

    // Files on disk allowed and present: the file wins.
    m_store.m_items[{"QVRXFWRESTYPE", 501, 0x0409}] = bound;
    {
        CQvFwComponent component(&m_owner, 3, 0x0409);
        EXPECT_FALSE(component.IsFromResource());
        EXPECT_EQ(Image(component), disk);
    }
    // Forbidden: the bound copy of the last matching entry.
    m_config.SetUseDiskFiles(false);
    {
        CQvFwComponent component(&m_owner, 3, 0x0409);
        EXPECT_TRUE(component.IsFromResource());
        EXPECT_TRUE(component.IsLoaded());
        EXPECT_EQ(Image(component), bound);
        EXPECT_EQ(component.GetResourceId("firmware.sb", 0), 501);
        EXPECT_EQ(component.GetResourceId("firmware.sb", 0x0407), 600);
        EXPECT_EQ(component.GetResourceId("FIRMWARE.SB", 0), -1);
        EXPECT_EQ(component.GetResourceId("qvrx3recx64.inf", 0), 164);
    }
    // Not in the language itself: its primary language, then the neutral one.
    m_store.m_items.erase({"QVRXFWRESTYPE", 501, 0x0409});
    m_store.m_items[{"QVRXFWRESTYPE", 501, 0x0009}] = bound;
    {
        CQvFwComponent component(&m_owner, 3, 0x0409);
        EXPECT_TRUE(component.IsFromResource());
    }
    m_store.m_items.erase({"QVRXFWRESTYPE", 501, 0x0009});
    m_store.m_items[{"QVRXFWRESTYPE", 501, 0x7F}] = bound;
    {
        CQvFwComponent component(&m_owner, 3, 0x0409);
        EXPECT_TRUE(component.IsFromResource());
    }
    m_store.m_items.clear();
    {
        CQvFwComponent component(&m_owner, 3, 0x0409);
        EXPECT_FALSE(component.IsLoaded());
    }
}


// Components of one file share one read of it while the file stays as it was; the stamp is in
// that read once, and only components 3 to 5 get it.
class FwComponentShareTest : public FwComponentTest {
protected:
    // A file written a while ago, as the files of a firmware kit are.
    void WriteSettled(const std::string& name, const Bytes& bytes, int minutesAgo = 60) {
        WriteFile(name, bytes);
        std::filesystem::last_write_time(name, std::filesystem::file_time_type::clock::now() -
                                                   std::chrono::minutes(minutesAgo));
    }
    // 3, 4 and 6 read the same file; 3 and 4 are application images, 6 the updater.
    CQvConfigInfo m_shared{{{"", "Data Drive", 0, 0x0A, 0},
                            {"", "Janus Drive", 2, 0x0B, 0},
                            {"", "Persistent Data", 2, 0x0C, 0},
                            {"firmware.sb", "Application Image 1", 1, 0x50, 5120},
                            {"firmware.sb", "Application Image 2", 1, 0x60, 5120},
                            {"app3.sb", "Application Image 3", 1, 0x70, 5120},
                            {"firmware.sb", "Updater", 1, 0xFF, 0}}};
    void SetUp() override {
        FwComponentTest::SetUp();
        m_owner.m_config = &m_shared;
    }
};

TEST_F(FwComponentShareTest, OneReadIsSharedAndStampedOnce) {
    const Bytes file = WithResourceBlock(4096, 32, 100);
    WriteSettled("firmware.sb", file);
    CQvFwComponent first(&m_owner, 3, 0x0409), second(&m_owner, 4, 0x0409), updater(&m_owner, 6, 0x0409);
    ASSERT_TRUE(first.IsLoaded());
    EXPECT_EQ(first.GetImage(), second.GetImage());
    EXPECT_NE(first.GetImage(), updater.GetImage());
    Bytes stamped = file;
    std::memcpy(&stamped[32 + 100 + 4], "marvolen", 8);
    EXPECT_EQ(Image(first), stamped);
    EXPECT_EQ(Image(updater), file);
    // A component made later, and a Load, borrow the same bytes again.
    CQvFwComponent third(&m_owner, 3, 0x0409);
    EXPECT_EQ(third.GetImage(), first.GetImage());
    ASSERT_EQ(third.Load(), QV_OK);
    EXPECT_EQ(third.GetImage(), first.GetImage());
    // The image outlives the component it was read for.
    const CQvByteArray* shared = second.GetImage();
    { CQvFwComponent gone(&m_owner, 4, 0x0409); }
    EXPECT_EQ(Image(second), stamped);
    EXPECT_EQ(second.GetImage(), shared);
}

TEST_F(FwComponentShareTest, ChangedFileIsReadAgain) {
    struct Case {
        const char* what;
        Bytes next;
        int minutesAgo;
    };
    const Bytes original = BinaryFile("QVRX", false, 2048);
    Bytes sameSize = original;
    sameSize[1000] ^= 0x5A;
    const Case cases[] = {
        {"another size", BinaryFile("QVRX", false, 3000), 60},
        {"same size, another modification time", sameSize, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CQvFwComponent::ForgetLoadedFiles();
        WriteSettled("firmware.sb", original);
        CQvFwComponent before(&m_owner, 3, 0x0409);
        ASSERT_EQ(Image(before), original);
        WriteSettled("firmware.sb", c.next, c.minutesAgo);
        CQvFwComponent after(&m_owner, 3, 0x0409);
        EXPECT_EQ(Image(after), c.next);
        EXPECT_NE(after.GetImage(), before.GetImage());
        EXPECT_EQ(Image(before), original);  // what a drive already holds stays as it was read
    }
}

TEST_F(FwComponentShareTest, FileWrittenJustBeforeItsReadIsNotReused) {
    // Written and read within one tick of the file system's clock: a second write of the same
    // size in that tick would carry the same time stamp, so the read is not kept.
    const Bytes original = BinaryFile("QVRX", false, 2048);
    Bytes rewritten = original;
    rewritten[500] ^= 0x33;
    WriteFile("firmware.sb", original);
    const auto stamp = std::filesystem::last_write_time("firmware.sb");
    CQvFwComponent before(&m_owner, 3, 0x0409);
    ASSERT_EQ(Image(before), original);
    WriteFile("firmware.sb", rewritten);
    std::filesystem::last_write_time("firmware.sb", stamp);
    CQvFwComponent after(&m_owner, 3, 0x0409);
    EXPECT_EQ(Image(after), rewritten);
}

TEST_F(FwComponentShareTest, TextLayoutImageFollowsTheMarkerInTheSharedRead) {
    Bytes image(3000);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 13);
    WriteSettled("firmware.sb", TextFile("Product Version: 1.2.3\r\nComponent Version: 4.5.6\r\n", image));
    CQvFwComponent a(&m_owner, 6, 0x0409), b(&m_owner, 6, 0x0409);
    EXPECT_EQ(Image(a), image);
    EXPECT_EQ(a.GetImage(), b.GetImage());
    CQvVersionInfo product("CQvVersionInfo"), component("CQvVersionInfo");
    b.GetProductVersion(product);
    b.GetComponentVersion(component);
    EXPECT_EQ(product.GetMinor(), 2);
    EXPECT_EQ(component.GetRevision(), 6);
    EXPECT_EQ(b.GetVersionState(), QvFwVersionsBoth);
}

}  // namespace
