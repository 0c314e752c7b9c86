// Where the firmware kit is looked for: --kit alone when given, else the current folder, the
// folder chosen last time, the user's data folder and the package's data folder, the first
// that holds every file of the kit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/QvKit.h"
#include "config/QvConfigInfo.h"

namespace fs = std::filesystem;

namespace {

class KitSearch : public ::testing::Test {
protected:
    void SetUp() override {
        m_root = fs::temp_directory_path() / ("qv-kit-" + std::to_string(::getpid()));
        fs::remove_all(m_root);
        for (const char* d : {"cwd", "chosen", "data/qvupdater/kit", "half"}) fs::create_directories(m_root / d);
        m_oldCwd = fs::current_path();
        fs::current_path(m_root / "cwd");
        const char* data = std::getenv("XDG_DATA_HOME");
        m_oldData = data ? data : "";
        m_hadData = data != nullptr;
        ::setenv("XDG_DATA_HOME", (m_root / "data").c_str(), 1);
        // A folder with only one of the two files is no kit.
        std::ofstream(m_root / "half" / "firmware.sb") << "x";
    }
    void TearDown() override {
        fs::current_path(m_oldCwd);
        if (m_hadData) ::setenv("XDG_DATA_HOME", m_oldData.c_str(), 1); else ::unsetenv("XDG_DATA_HOME");
        fs::remove_all(m_root);
    }
    void Kit(const fs::path& folder) {
        for (const char* f : {"firmware.sb", "updater.sb"}) std::ofstream(folder / f) << "x";
    }

    CQvConfigInfo m_config;
    fs::path m_root, m_oldCwd;
    std::string m_oldData;
    bool m_hadData = false;
};

TEST_F(KitSearch, FirstFolderThatHoldsTheWholeKitWins) {
    const std::string data = (m_root / "data/qvupdater/kit").string();
    const std::string chosen = (m_root / "chosen").string();
    const std::string half = (m_root / "half").string();
    // Without any kit: every folder was looked in, the package's last, none found.
    QvKitSearch none = QvFindKit(m_config, "", half);
    EXPECT_FALSE(none.found);
    EXPECT_EQ(none.folder, "");
    EXPECT_EQ(none.looked, (std::vector<std::string>{".", half, data, QvPackageKitFolder()}));

    Kit(m_root / "data/qvupdater/kit");
    QvKitSearch d = QvFindKit(m_config, "", "");
    EXPECT_TRUE(d.found);
    EXPECT_EQ(d.folder, data);

    Kit(m_root / "chosen");
    EXPECT_EQ(QvFindKit(m_config, "", chosen).folder, chosen) << "the folder chosen last time comes before the data folder";

    Kit(m_root / "cwd");
    QvKitSearch here = QvFindKit(m_config, "", chosen);
    EXPECT_TRUE(here.found);
    EXPECT_EQ(here.folder, "") << "the current folder comes first";

    // --kit names the only folder looked in, found or not.
    QvKitSearch named = QvFindKit(m_config, half, "");
    EXPECT_FALSE(named.found);
    EXPECT_EQ(named.folder, half);
    EXPECT_EQ(named.looked, std::vector<std::string>{half});
    EXPECT_TRUE(QvFindKit(m_config, data, "").found);
}

}  // namespace
