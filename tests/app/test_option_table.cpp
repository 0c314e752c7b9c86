// One table of the program's options: the usage text prints each row, and the manual page and
// the README name every option of it.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "app/QvOptionTable.h"
#include "resources/QvResource.h"

namespace {

std::string ReadSource(const char* path) {
    std::ifstream in(std::string(QV_SOURCE_DIR) + "/" + path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// "--kit" as a manual page writes it: "\-\-kit".
std::string Roff(const std::string& word) {
    std::string out;
    for (char c : word) out += c == '-' ? std::string("\\-") : std::string(1, c);
    return out;
}

// The word as a whole: not followed by more of an option's letters ("--port" is not "--ports").
bool Names(const std::string& text, const std::string& word) {
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        const std::size_t end = at + word.size();
        const char next = end < text.size() ? text[end] : ' ';
        if (!(next >= 'a' && next <= 'z') && next != '-' && next != '\\') return true;
    }
    return false;
}

TEST(OptionTable, UsageManualPageAndReadmeNameEveryOption) {
    const std::string usage =
        std::string(CQvResource::FindTableString(CQvResource::ResolveTableLanguage(0x0409), 3652)) + "\n" +
        QvOptionTableUsage();
    const std::string man = ReadSource("packaging/man/qvupdater.1.in");
    const std::string readme = ReadSource("README.md");
    ASSERT_FALSE(man.empty());
    ASSERT_FALSE(readme.empty());
    for (const QvOptionRow& row : QvOptionTable()) {
        SCOPED_TRACE(row.word);
        const std::string word = row.word;
        // In the usage text as an option of its own line, with its value.
        const std::string shown = "  " + word + (*row.value ? std::string(" ") + row.value : std::string()) + " ";
        EXPECT_NE(usage.find(shown), std::string::npos) << usage;
        EXPECT_TRUE(Names(man, Roff(word))) << "qvupdater(1) has no " << word;
        EXPECT_TRUE(Names(readme, word)) << "the README has no " << word;
    }
}

}  // namespace
