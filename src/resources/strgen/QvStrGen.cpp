// Build-time generator of the compiled-in texts and bound resources.
//
//   qv_strgen strings <out.cpp> <english.po> [<translation.po> ...]
//       Reads gettext catalogs (string id as msgctxt, English text as msgid) and writes the
//       string tables as C++ data. Fails when a translation's printf placeholders or its
//       access-key ampersand differ from the English text's, when a translation carries an
//       id or an English text the English catalog does not have, or on a syntax error.
//   qv_strgen bind <out.cpp> <root dir> <manifest>
//       Writes the files listed in the manifest as C++ byte arrays. Manifest lines:
//       "<type> <id> <langid> file:<path below root>" or "<type> <id> <langid> u32:<value>"
//       (a 4-byte little-endian value); '#' starts a comment.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Entry {
    std::string ctxt;
    std::string id;
    std::string str;
    int line = 0;
};

struct Catalog {
    std::string path;
    unsigned langId = 0;
    std::vector<Entry> entries;
};

[[noreturn]] void Die(const std::string& message) {
    std::cerr << "qv_strgen: error: " << message << "\n";
    std::exit(1);
}

// Parses one "..." literal with C escapes starting at s[pos] == '"'.
std::string ParseQuoted(const std::string& s, std::size_t pos, const std::string& where) {
    std::string out;
    if (pos >= s.size() || s[pos] != '"') Die(where + ": expected a quoted string");
    for (std::size_t i = pos + 1; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '"') {
            for (std::size_t j = i + 1; j < s.size(); ++j)
                if (s[j] != ' ' && s[j] != '\t' && s[j] != '\r') Die(where + ": text after the closing quote");
            return out;
        }
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++i >= s.size()) break;
        switch (s[i]) {
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            default: Die(where + ": unknown escape \\" + std::string(1, s[i]));
        }
    }
    Die(where + ": unterminated string");
}

Catalog ReadCatalog(const std::string& path) {
    std::ifstream in(path);
    if (!in) Die("cannot open " + path);
    Catalog cat;
    cat.path = path;
    Entry cur;
    std::string* field = nullptr;
    bool have = false;
    bool sawStr = false;
    std::string line;
    int lineNo = 0;
    auto flush = [&]() {
        if (have) cat.entries.push_back(cur);
        cur = Entry{};
        have = false;
        sawStr = false;
        field = nullptr;
    };
    while (std::getline(in, line)) {
        ++lineNo;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::string where = path + ":" + std::to_string(lineNo);
        std::size_t p = line.find_first_not_of(" \t");
        if (p == std::string::npos) continue;
        if (line[p] == '#') continue;
        auto starts = [&](const char* kw) { return line.compare(p, std::char_traits<char>::length(kw), kw) == 0; };
        if (starts("msgctxt ")) {
            flush();
            have = true;
            cur.line = lineNo;
            cur.ctxt = ParseQuoted(line, line.find('"', p), where);
            field = &cur.ctxt;
        } else if (starts("msgid ")) {
            if (have && sawStr) flush();
            if (!have) {
                have = true;
                cur.line = lineNo;
            }
            cur.id = ParseQuoted(line, line.find('"', p), where);
            field = &cur.id;
        } else if (starts("msgstr ")) {
            if (!have) Die(where + ": msgstr without msgid");
            cur.str = ParseQuoted(line, line.find('"', p), where);
            field = &cur.str;
            sawStr = true;
        } else if (line[p] == '"') {
            if (!field) Die(where + ": continuation line without a field");
            *field += ParseQuoted(line, p, where);
        } else {
            Die(where + ": unrecognised line");
        }
    }
    flush();
    // The header entry (no context, empty msgid) names the LANGID.
    std::vector<Entry> body;
    for (const Entry& e : cat.entries) {
        if (e.ctxt.empty() && e.id.empty()) {
            const std::string key = "X-Qv-LangId:";
            const std::size_t k = e.str.find(key);
            if (k == std::string::npos) Die(path + ": header lacks " + key);
            cat.langId = static_cast<unsigned>(std::strtoul(e.str.c_str() + k + key.size(), nullptr, 0));
        } else {
            body.push_back(e);
        }
    }
    if (cat.langId == 0) Die(path + ": no language id");
    cat.entries = body;
    return cat;
}

// The printf conversions of a text in order ("%s", "%03d", "%I64d"); "%%" is not one.
std::vector<std::string> Placeholders(const std::string& s) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') continue;
        std::size_t j = i + 1;
        if (j < s.size() && s[j] == '%') {
            i = j;
            continue;
        }
        while (j < s.size() && std::string("-+ #0'").find(s[j]) != std::string::npos) ++j;
        while (j < s.size() && (std::isdigit(static_cast<unsigned char>(s[j])) || s[j] == '*')) ++j;
        if (j < s.size() && s[j] == '.') {
            ++j;
            while (j < s.size() && (std::isdigit(static_cast<unsigned char>(s[j])) || s[j] == '*')) ++j;
        }
        if (s.compare(j, 3, "I64") == 0) j += 3;
        while (j < s.size() && std::string("hlLqjzt").find(s[j]) != std::string::npos) ++j;
        if (j < s.size() && std::string("diouxXeEfFgGaAcspn").find(s[j]) != std::string::npos) {
            out.push_back(s.substr(i, j - i + 1));
            i = j;
        } else {
            // A lone '%' that starts no conversion.
            out.push_back(s.substr(i, j - i));
            i = j - 1;
        }
    }
    return out;
}

// Number of access keys: '&' not part of "&&".
int AccessKeys(const std::string& s) {
    int n = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '&') continue;
        if (i + 1 < s.size() && s[i + 1] == '&') {
            ++i;
            continue;
        }
        ++n;
    }
    return n;
}

std::string Join(const std::vector<std::string>& v) {
    std::string r;
    for (const std::string& s : v) r += (r.empty() ? "" : " ") + s;
    return r.empty() ? "(none)" : r;
}

std::string CLiteral(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '?': out += "\\?"; break;  // no trigraphs
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\%03o", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

unsigned ParseId(const Entry& e, const std::string& path) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(e.ctxt.c_str(), &end, 10);
    if (e.ctxt.empty() || *end != '\0' || v == 0 || v > 0xFFFF)
        Die(path + ":" + std::to_string(e.line) + ": msgctxt \"" + e.ctxt + "\" is not a string id");
    return static_cast<unsigned>(v);
}

int Strings(const std::string& outPath, const std::vector<std::string>& inputs) {
    std::vector<Catalog> cats;
    for (const std::string& p : inputs) cats.push_back(ReadCatalog(p));
    // English: msgid is the text.
    std::map<unsigned, std::string> english;
    for (const Entry& e : cats[0].entries) {
        const unsigned id = ParseId(e, cats[0].path);
        if (!english.emplace(id, e.id).second) Die(cats[0].path + ": id " + e.ctxt + " appears twice");
    }
    std::vector<std::map<unsigned, std::string>> tables(cats.size());
    tables[0] = english;
    int errors = 0;
    for (std::size_t c = 1; c < cats.size(); ++c) {
        for (const Entry& e : cats[c].entries) {
            const unsigned id = ParseId(e, cats[c].path);
            const std::string where = cats[c].path + ":" + std::to_string(e.line) + ": id " + e.ctxt;
            const auto it = english.find(id);
            if (it == english.end()) {
                std::cerr << where << ": not in the English catalog\n";
                ++errors;
                continue;
            }
            if (e.id != it->second) {
                std::cerr << where << ": msgid differs from the English text\n";
                ++errors;
                continue;
            }
            if (e.str.empty()) continue;  // untranslated: English is used
            if (Placeholders(e.str) != Placeholders(e.id)) {
                std::cerr << where << ": placeholders " << Join(Placeholders(e.str)) << " differ from the English "
                          << Join(Placeholders(e.id)) << "\n";
                ++errors;
            }
            if (AccessKeys(e.str) != AccessKeys(e.id)) {
                std::cerr << where << ": " << AccessKeys(e.str) << " access key(s), the English text has "
                          << AccessKeys(e.id) << "\n";
                ++errors;
            }
            if (!tables[c].emplace(id, e.str).second) {
                std::cerr << where << ": appears twice\n";
                ++errors;
            }
        }
    }
    if (errors) Die(std::to_string(errors) + " error(s) in the string catalogs");

    std::ostringstream o;
    o << "// Generated by qv_strgen from the string catalogs; do not edit.\n"
         "#include \"resources/QvStringTables.h\"\n\nnamespace qvstrings {\nnamespace {\n";
    for (std::size_t c = 0; c < cats.size(); ++c) {
        o << "const QvStringEntry kTable" << c << "[] = {\n";
        for (const auto& [id, text] : tables[c]) o << "    {" << id << ", " << CLiteral(text) << "},\n";
        if (tables[c].empty()) o << "    {0, \"\"},\n";
        o << "};\n";
    }
    o << "}  // namespace\n\nconst QvStringTable kTables[] = {\n";
    for (std::size_t c = 0; c < cats.size(); ++c)
        o << "    {0x" << std::hex << cats[c].langId << std::dec << ", kTable" << c << ", " << tables[c].size() << "},\n";
    o << "};\nconst std::size_t kTableCount = " << cats.size() << ";\n\n}  // namespace qvstrings\n";
    std::ofstream out(outPath, std::ios::binary);
    out << o.str();
    return out ? 0 : (Die("cannot write " + outPath), 1);
}

int Bind(const std::string& outPath, const std::string& root, const std::string& manifest) {
    std::ifstream in(manifest);
    if (!in) Die("cannot open " + manifest);
    std::ostringstream data;
    std::ostringstream list;
    std::string line;
    int lineNo = 0;
    int n = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        const std::size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        std::istringstream ls(line);
        std::string type, id, lang, source;
        if (!(ls >> type)) continue;
        const std::string where = manifest + ":" + std::to_string(lineNo);
        if (!(ls >> id >> lang >> source)) Die(where + ": expected <type> <id> <langid> <source>");
        std::string extra;
        if (ls >> extra) Die(where + ": text after the source");
        std::vector<unsigned char> bytes;
        if (source.rfind("u32:", 0) == 0) {
            const unsigned long v = std::strtoul(source.c_str() + 4, nullptr, 0);
            for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<unsigned char>((v >> (8 * b)) & 0xFF));
        } else if (source.rfind("file:", 0) == 0) {
            const std::string path = root + "/" + source.substr(5);
            std::ifstream f(path, std::ios::binary);
            if (!f) Die(where + ": cannot open " + path);
            bytes.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        } else {
            Die(where + ": source must be file:<path> or u32:<value>");
        }
        data << "const std::uint8_t kData" << n << "[] = {";
        for (std::size_t i = 0; i < bytes.size(); ++i) data << (i % 16 ? " " : "\n    ") << unsigned(bytes[i]) << ",";
        if (bytes.empty()) data << "0";
        data << "\n};\n";
        list << "    {" << CLiteral(type) << ", " << std::strtoul(id.c_str(), nullptr, 0) << ", "
             << std::strtoul(lang.c_str(), nullptr, 0) << ", kData" << n << ", " << bytes.size() << "},\n";
        ++n;
    }
    std::ofstream out(outPath, std::ios::binary);
    out << "// Generated by qv_strgen from the bound resource manifest; do not edit.\n"
           "#include \"resources/QvBoundResources.h\"\n\nnamespace {\n"
        << data.str() << "}  // namespace\n\nconst std::vector<QvBoundResource>& QvBuiltinResourceList() {\n"
        << "    static const std::vector<QvBoundResource> list = {\n" << list.str() << "    };\n    return list;\n}\n";
    return out ? 0 : (Die("cannot write " + outPath), 1);
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() >= 3 && args[0] == "strings") return Strings(args[1], {args.begin() + 2, args.end()});
    if (args.size() == 4 && args[0] == "bind") return Bind(args[1], args[2], args[3]);
    std::cerr << "usage: qv_strgen strings <out.cpp> <english.po> [<translation.po>...]\n"
                 "       qv_strgen bind <out.cpp> <root> <manifest>\n";
    return 2;
}
