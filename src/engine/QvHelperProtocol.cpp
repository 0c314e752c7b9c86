/*
 * Turns messages into single text lines and back, and cuts a byte stream into such lines. Encode
 * and Decode both follow the field kinds listed for a verb in kVerbs, so a change to that table
 * changes both directions at once. Each value has one accepted spelling, which is why the parsers
 * refuse leading zeros, needless escapes and upper-case hex. On the receiving side LineSplitter
 * comes first: feed it bytes, take lines out with Next, and give each to Decode.
 */
#include "engine/QvHelperProtocol.h"

#include <charconv>
#include <limits>

namespace qvhelper {

namespace {

// Text() returns a reference, so the answer for a missing field needs an object that outlives the
// call.
const std::string kEmpty;

// The blank is left out because it separates fields, and '%' because it starts an escape.
bool IsPlain(unsigned char c) { return c >= 0x21 && c <= 0x7E && c != '%'; }

int HexValue(char c, bool upper) {
    if (c >= '0' && c <= '9') return c - '0';
    if (upper && c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (!upper && c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Makes any text one non-empty field without blanks. Empty text becomes "-", so a text that really
// is "-" has to be escaped as "%2D". As an example, "a b" becomes "a%20b".
std::string EscapeText(const std::string& text) {
    if (text.empty()) return "-";
    if (text == "-") return "%2D";
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (IsPlain(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// The reverse of EscapeText, and strict: it refuses spellings that EscapeText would not produce.
// On failure why is set and out may hold the part read so far.
bool UnescapeText(std::string_view field, std::string& out, std::string& why) {
    out.clear();
    if (field == "-") return true;
    for (std::size_t i = 0; i < field.size(); ++i) {
        const char c = field[i];
        if (c != '%') {
            out += c;
            continue;
        }
        // Both digits must lie inside the field. In "%4" the test fails and the -1 leads to the
        // refusal below, with no read past the end.
        const int hi = i + 2 < field.size() ? HexValue(field[i + 1], true) : -1;
        const int lo = i + 2 < field.size() ? HexValue(field[i + 2], true) : -1;
        if (hi < 0 || lo < 0) {
            why = "a broken %-escape in a text";
            return false;
        }
        const auto byte = static_cast<unsigned char>(hi * 16 + lo);
        // Only the shortest spelling: a plain byte may not be escaped ("-" alone excepted).
        if (IsPlain(byte) && !(byte == '-' && field.size() == 3)) {
            why = "a text byte escaped that needs no escape";
            return false;
        }
        out += static_cast<char>(byte);
        i += 2;
    }
    if (out.empty()) {
        why = "an empty text field";
        return false;
    }
    return true;
}

bool ParseNumber(std::string_view field, bool isSigned, std::int64_t& value) {
    // Eleven characters are enough for the longest value, "-2147483648".
    if (field.empty() || field.size() > 11) return false;
    std::string_view digits = field;
    if (isSigned && digits.front() == '-') digits.remove_prefix(1);
    if (digits.empty() || digits.front() < '0' || digits.front() > '9') return false;
    if (digits.size() > 1 && digits.front() == '0') return false;
    // "-0" would be a second spelling of 0.
    if (field.front() == '-' && digits == "0") return false;
    std::int64_t v = 0;
    const auto r = std::from_chars(field.data(), field.data() + field.size(), v);
    // The whole field must be used up, so "12x" fails although a number could be read from its
    // start.
    if (r.ec != std::errc() || r.ptr != field.data() + field.size()) return false;
    const std::int64_t lo = isSigned ? std::numeric_limits<std::int32_t>::min() : 0;
    const std::int64_t hi = isSigned ? std::numeric_limits<std::int32_t>::max() : std::numeric_limits<std::uint32_t>::max();
    // Signed fields have the 32-bit signed range, the others 0 to 4294967295. The value is set
    // only on success.
    if (v < lo || v > hi) return false;
    value = v;
    return true;
}

bool ParseHex(std::string_view field, std::vector<std::uint8_t>& bytes) {
    // Two digits make a byte, so the length must be even and at most twice kKitChunk.
    if (field.empty() || field.size() % 2 != 0 || field.size() > 2 * kKitChunk) return false;
    bytes.clear();
    bytes.reserve(field.size() / 2);
    for (std::size_t i = 0; i < field.size(); i += 2) {
        const int hi = HexValue(field[i], false);
        const int lo = HexValue(field[i + 1], false);
        if (hi < 0 || lo < 0) return false;
        bytes.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return true;
}

const VerbInfo* FindWord(std::string_view word) {
    for (const VerbInfo& info : kVerbs)
        if (word == info.word) return &info;
    return nullptr;
}

}  // namespace

const std::string& Message::Text(std::size_t index) const { return index < fields.size() ? fields[index] : kEmpty; }

const VerbInfo& Info(Verb verb) {
    for (const VerbInfo& info : kVerbs)
        if (info.verb == verb) return info;
    return kVerbs[0];  // every verb is in the table
}

// Allows letters, digits, '.', '_' and '-' but no leading dot. That rules out "..", hidden names
// and any path separator, so a name cannot lead out of its folder.
bool IsKitName(std::string_view name) {
    if (name.empty() || name.size() > kMaxNameLength || name.front() == '.') return false;
    for (char c : name) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::string Number(std::int64_t value) { return std::to_string(value); }

std::string Bytes(const std::uint8_t* data, std::size_t size) { return std::string(reinterpret_cast<const char*>(data), size); }

// Builds a complete line with its newline. An empty string means failure, be it a wrong field
// count, a bad value or too long a line; a good line is never empty, so callers can test for that.
std::string Encode(Verb verb, const std::vector<std::string>& fields) {
    const VerbInfo& info = Info(verb);
    const std::string_view kinds = info.fields;
    if (fields.size() != kinds.size()) return {};
    std::string line = info.word;
    static const char* hex = "0123456789abcdef";
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const std::string& f = fields[i];
        line += ' ';
        std::int64_t n = 0;
        switch (kinds[i]) {
        case 'i':
        case 'u':
            // The number is only checked; the text goes out as given, since ParseNumber accepts a
            // single spelling of each value.
            if (!ParseNumber(f, kinds[i] == 'i', n)) return {};
            line += f;
            break;
        case 't':
            line += EscapeText(f);
            break;
        case 'n':
            if (!IsKitName(f)) return {};
            line += f;
            break;
        case 'h':
            if (f.empty() || f.size() > kKitChunk) return {};
            for (unsigned char c : f) {
                line += hex[c >> 4];
                line += hex[c & 15];
            }
            break;
        default:
            return {};
        }
    }
    line += '\n';
    if (line.size() > kMaxLine) return {};
    return line;
}

// Accepts a line with or without its newline. Length and characters are checked before splitting,
// then verb, sender and field count, then each field by its kind. On failure why gives the reason
// and out must not be used, as it may be partly filled.
bool Decode(std::string_view line, From from, Message& out, std::string& why) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (line.size() + 1 > kMaxLine) {
        why = "the line is too long";
        return false;
    }
    for (char c : line)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) {
            why = "a byte outside printable ASCII";
            return false;
        }
    std::vector<std::string_view> parts;
    std::size_t at = 0;
    for (;;) {
        const std::size_t blank = line.find(' ', at);
        parts.push_back(line.substr(at, blank == std::string_view::npos ? std::string_view::npos : blank - at));
        if (parts.back().empty()) {
            why = "an empty field (a blank at an end or two blanks)";
            return false;
        }
        if (blank == std::string_view::npos) break;
        at = blank + 1;
        // Stops a line of many blanks from growing the list without end: the verb and eight fields
        // are the most that get through.
        if (parts.size() > 8) {
            why = "too many fields";
            return false;
        }
    }
    const VerbInfo* info = FindWord(parts[0]);
    if (!info) {
        why = "an unknown verb";
        return false;
    }
    if (info->from != from) {
        why = std::string("\"") + info->word + "\" is not this side's to send";
        return false;
    }
    const std::string_view kinds = info->fields;
    if (parts.size() - 1 != kinds.size()) {
        why = std::string("\"") + info->word + "\" takes " + std::to_string(kinds.size()) + " field(s)";
        return false;
    }
    out = Message{};
    out.verb = info->verb;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        const std::string_view f = parts[i + 1];
        std::int64_t n = 0;
        std::string text;
        switch (kinds[i]) {
        case 'i':
        case 'u':
            if (!ParseNumber(f, kinds[i] == 'i', n)) {
                why = "field " + std::to_string(i + 1) + " is not a number of its range";
                return false;
            }
            text = f;
            break;
        case 't':
            if (!UnescapeText(f, text, why)) return false;
            break;
        case 'n':
            if (!IsKitName(f)) {
                why = "field " + std::to_string(i + 1) + " is not a kit file name";
                return false;
            }
            text = f;
            break;
        case 'h':
            if (!ParseHex(f, out.bytes)) {
                why = "field " + std::to_string(i + 1) + " is not lower-case hex bytes of a chunk's size";
                return false;
            }
            break;
        }
        // Both lists grow by one for each field, so an index means the same field in either. A
        // field that is no number adds 0, and a hex field adds empty text because its contents are
        // in out.bytes.
        out.fields.push_back(std::move(text));
        out.numbers.push_back(n);
    }
    return true;
}

// Input may be cut anywhere: an unfinished line stays in m_partial until a later call brings its
// newline.
void LineSplitter::Feed(const char* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        const char c = data[i];
        if (c == '\n') {
            if (m_dropping)
                m_ready.emplace_back(Got::Overlong, std::string());
            else
                m_ready.emplace_back(Got::Line, std::move(m_partial));
            m_partial.clear();
            m_dropping = false;
            continue;
        }
        if (m_dropping) continue;
        // From here the rest of the line is thrown away, which bounds the memory a sender can
        // take. The newline then queues one Overlong entry, so the reader learns of it in its
        // proper place among the lines.
        if (m_partial.size() + 1 >= kMaxLine) {  // no room left for the newline
            m_partial.clear();
            m_partial.shrink_to_fit();
            m_dropping = true;
            continue;
        }
        m_partial += c;
    }
}

LineSplitter::Got LineSplitter::Next(std::string& line) {
    if (m_ready.empty()) return Got::Nothing;
    // The entry is moved out before pop_front destroys it.
    auto [got, text] = std::move(m_ready.front());
    m_ready.pop_front();
    line = std::move(text);
    return got;
}

}  // namespace qvhelper
