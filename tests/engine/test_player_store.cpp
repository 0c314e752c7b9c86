// The names the store keeps players' copies under come from what a device answers: each must
// be one harmless path component, and two different answers must never share one.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <set>
#include <string>

#include "engine/QvPlayerStore.h"

namespace {

CQvPlayerIdentity Usb(const std::string& serial) {
    CQvPlayerIdentity id;
    id.usbSerial = serial;
    return id;
}

TEST(PlayerStore, KeysAreOneSafeComponentAndDistinct) {
    const std::string hostile[] = {
        "QV0001", "..", ".", "../../etc", "a/b", "a\\b", std::string("a\0b", 3), "a b", "a\nb",
        "-rf", std::string(400, 'x'), std::string(401, 'x'), "\xff\xfe", "QV0001 ", "qv0001",
        // A text that looks like the hexadecimal form of another one.
        "x-2E2E",
    };
    std::set<std::string> keys;
    for (const std::string& serial : hostile) {
        SCOPED_TRACE(serial);
        const std::vector<std::string> k = Usb(serial).Keys();
        ASSERT_EQ(k.size(), 1u);
        const std::string& key = k[0];
        EXPECT_FALSE(key.empty());
        EXPECT_LE(key.size(), 120u);
        EXPECT_NE(key, ".");
        EXPECT_NE(key, "..");
        for (unsigned char c : key) {
            EXPECT_TRUE(std::isalnum(c) || c == '-' || c == '_') << key;
        }
        EXPECT_TRUE(keys.insert(key).second) << "two serials share the key " << key;
    }
}

TEST(PlayerStore, ChipSerialComesFirstAndUsbSerialIsKeptAsAnAlias) {
    CQvPlayerIdentity id;
    id.chipSerial = "515652580011";
    id.usbSerial = "QV42";
    EXPECT_EQ(id.Keys(), (std::vector<std::string>{"chip-515652580011", "usb-QV42"}));
    EXPECT_EQ(id.SerialNumber(), "515652580011");

    CQvPlayerIdentity none;
    none.chipId = 0x3780;
    none.capacity = 41943040;
    EXPECT_FALSE(none.Known());
    EXPECT_EQ(none.Keys(), (std::vector<std::string>{"unknown-3780-41943040"}));
    EXPECT_EQ(none.SerialNumber(), "");
    // What the record shows of a USB serial string is printable.
    EXPECT_EQ(Usb("a\nb").SerialNumber(), "a?b");
}

TEST(PlayerStore, RecordRoundTripsAndAStoreNeedsAnAbsoluteFolder) {
    EXPECT_FALSE(CQvPlayerStore("relative/state").Usable());
    const std::string root = ::testing::TempDir() + "qv-store-" + std::to_string(::getpid());
    const CQvPlayerStore store(root + "/deep/state/");
    ASSERT_TRUE(store.Usable());
    std::string folder;
    ASSERT_EQ(store.EnsureFolderOf("usb-QV42", folder), 0);
    EXPECT_EQ(folder, root + "/deep/state/players/usb-QV42");
    EXPECT_FALSE(CQvPlayerStore::HoldsLeftovers(folder));
    CQvUnfinishedRecord r;
    r.present = true;
    r.identity = "usb-QV42";
    r.chipId = 0x3780;
    r.capacity = 41943040;
    r.settingsSize = 1048576;
    r.formats = true;
    ASSERT_EQ(CQvPlayerStore::WriteRecord(folder, r), 0);
    EXPECT_TRUE(CQvPlayerStore::HoldsLeftovers(folder));
    const CQvUnfinishedRecord back = CQvPlayerStore::ReadRecord(folder);
    EXPECT_TRUE(back.present);
    EXPECT_EQ(back.identity, r.identity);
    EXPECT_EQ(back.chipId, r.chipId);
    EXPECT_EQ(back.capacity, r.capacity);
    EXPECT_EQ(back.settingsSize, r.settingsSize);
    EXPECT_TRUE(back.formats);
    EXPECT_FALSE(back.fullErase);
    std::vector<std::string> aside;
    ASSERT_EQ(CQvPlayerStore::SetAside(folder, aside), 0);
    EXPECT_EQ(aside, (std::vector<std::string>{folder + "/update.unfinished.unrestored-1"}));
    EXPECT_FALSE(CQvPlayerStore::HoldsLeftovers(folder));
    std::filesystem::remove_all(root);
}

}  // namespace
