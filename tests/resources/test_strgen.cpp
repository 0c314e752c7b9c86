// The catalog compiler rejects translations that would break a text at run time.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

struct Result {
    int status;
    std::string output;
};

class StrGen : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = fs::temp_directory_path() / ("qv_strgen_" + std::to_string(::getpid()));
        fs::create_directories(m_dir);
        Write("en.po",
              "msgid \"\"\nmsgstr \"\"\n\"X-Qv-LangId: 0x0009\\n\"\n\n"
              "msgctxt \"3171\"\nmsgid \"Erasing: %s\"\nmsgstr \"\"\n\n"
              "msgctxt \"3146\"\nmsgid \"&Start\"\nmsgstr \"\"\n\n"
              "msgctxt \"3205\"\nmsgid \"\"\n\"Usage: %s /%s\\n\"\n\"/%s  start %03d\"\nmsgstr \"\"\n");
    }
    void TearDown() override { fs::remove_all(m_dir); }

    void Write(const std::string& name, const std::string& text) { std::ofstream(m_dir / name) << text; }

    // A German catalog with the given three translations.
    void German(const char* erase, const char* start, const char* usage) {
        Write("de.po", std::string("msgid \"\"\nmsgstr \"\"\n\"X-Qv-LangId: 0x0407\\n\"\n\n") +
                           "msgctxt \"3171\"\nmsgid \"Erasing: %s\"\nmsgstr \"" + erase + "\"\n\n" +
                           "msgctxt \"3146\"\nmsgid \"&Start\"\nmsgstr \"" + start + "\"\n\n" +
                           "msgctxt \"3205\"\nmsgid \"Usage: %s /%s\\n/%s  start %03d\"\nmsgstr \"" + usage + "\"\n");
    }

    Result Run() {
        const std::string cmd = std::string(QV_STRGEN_PATH) + " strings " + (m_dir / "out.cpp").string() + " " +
                                (m_dir / "en.po").string() + " " + (m_dir / "de.po").string() + " 2>&1";
        Result r{-1, ""};
        FILE* p = popen(cmd.c_str(), "r");
        if (!p) return r;
        char buf[512];
        while (fgets(buf, sizeof buf, p)) r.output += buf;
        const int status = pclose(p);
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return r;
    }

    fs::path m_dir;
};

TEST_F(StrGen, AcceptsFaithfulTranslations) {
    German("Löschen: %s", "&Starten", "Aufruf: %s /%s\\n/%s  Start %03d");
    const Result r = Run();
    EXPECT_EQ(r.status, 0) << r.output;
    std::ifstream in(m_dir / "out.cpp");
    const std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(out.find("{3171, \"Löschen: %s\"}"), std::string::npos);
    EXPECT_NE(out.find("{3205, \"Usage: %s /%s\\n/%s  start %03d\"}"), std::string::npos);
}

TEST_F(StrGen, RejectsBrokenTranslations) {
    struct Row {
        const char* erase;
        const char* start;
        const char* usage;
        const char* message;
    } rows[] = {
        {"Löschen", "&Starten", "Aufruf: %s /%s\\n/%s  Start %03d", "3171: placeholders (none) differ"},
        {"Löschen: %d", "&Starten", "Aufruf: %s /%s\\n/%s  Start %03d", "3171: placeholders %d differ"},
        {"Löschen: %s %s", "&Starten", "Aufruf: %s /%s\\n/%s  Start %03d", "placeholders %s %s differ"},
        {"Löschen: %s", "&Starten", "Aufruf: %s /%s\\n/%s  Start %3d", "3205: placeholders"},
        {"Löschen: %s", "&Starten", "Aufruf: %s\\n/%s  Start %03d", "3205: placeholders"},
        {"Löschen: %s", "Starten", "Aufruf: %s /%s\\n/%s  Start %03d", "3146: 0 access key(s)"},
    };
    for (const Row& r : rows) {
        German(r.erase, r.start, r.usage);
        const Result result = Run();
        EXPECT_NE(result.status, 0) << r.message;
        EXPECT_NE(result.output.find(r.message), std::string::npos) << result.output;
    }
}

TEST_F(StrGen, RejectsStaleOrUnknownEntries) {
    Write("de.po",
          "msgid \"\"\nmsgstr \"\"\n\"X-Qv-LangId: 0x0407\\n\"\n\n"
          "msgctxt \"3171\"\nmsgid \"Erasing %s\"\nmsgstr \"Löschen %s\"\n\n"
          "msgctxt \"9999\"\nmsgid \"Other\"\nmsgstr \"Anderes\"\n");
    const Result r = Run();
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.output.find("3171: msgid differs from the English text"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("9999: not in the English catalog"), std::string::npos) << r.output;
}

}  // namespace
