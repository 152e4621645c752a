/*
 * Edits the configuration text line by line so that the user's comments and layout survive, and
 * adds keys that the template has but the user's file lacks. The text is split into lines, and
 * classify_lines marks each statement as a header, a key or other, along with the number of lines
 * its value spans; the editors walk those shapes one statement at a time. set_config_key makes the
 * line edit, parses the result with toml++ and checks that the key holds the new value; when it
 * does not, the parsed document is edited and written out anew. A leading byte-order mark is
 * removed before the work and put back on the result.
 */
#include "config/config.hpp"
#include "config/reader.hpp"
#include "config/text_files.hpp"

#include <fcntl.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <sstream>
#include <variant>

#include <toml++/toml.h>

#include "base/fd.hpp"
#include "base/logging.hpp"
#include "base/text.hpp"

namespace morvish {

using namespace config_detail;

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// A "\r" is dropped only before a feed, so "a\r\nb" gives {"a", "b"}. A final feed adds no empty
// line: "a\n" and "a" both give {"a"}, and an empty text gives no lines.
std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        const bool has_feed = end != std::string_view::npos;
        if (!has_feed)
            end = text.size();
        size_t stop = end;
        if (has_feed && stop > start && text[stop - 1] == '\r')
            --stop;
        lines.emplace_back(text.substr(start, stop - start));
        start = end + 1;
    }
    return lines;
}

// Always ends with a single feed, so a CRLF file comes back with plain feeds and an empty list
// gives "\n".
std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i > 0)
            out += '\n';
        out += lines[i];
    }
    out += '\n';
    return out;
}

// How a line of the user's text is seen by the editors. Only lines that start a TOML
// statement count as headers or key lines: a line inside a multi-line string or array is
// part of the value above it, whatever it looks like.
struct LineShape {
    enum class Kind : uint8_t { Other, Header, Key };
    Kind kind = Kind::Other;
    std::string name;  // the header's table name or the line's key
    size_t span = 1;   // lines taken by the statement that starts here
};

// Where a value being scanned stands at the end of a line.
struct ScanState {
    enum class Str : uint8_t { None, Basic, Literal } str = Str::None;
    // Brackets and braces count together; a closing one at depth zero is ignored rather than
    // driving the count negative.
    int depth = 0;  // open arrays and inline tables
    bool open() const { return str != Str::None || depth > 0; }
};

size_t quote_run(std::string_view s, size_t i, char q) {
    size_t n = 0;
    while (i + n < s.size() && s[i + n] == q) ++n;
    return n;
}

// Carries an open triple-quoted string or an unclosed bracket from one line into the next. Inside
// a multi-line basic string a backslash skips the next byte, so an escaped quote does not end the
// string; a run of three or more quotes ends it and is consumed whole. Outside strings a "#" ends
// the scan, and one-line strings are skipped so that brackets and "#" inside them do not count.
void scan_value(std::string_view s, ScanState& st) {
    size_t i = 0;
    while (i < s.size()) {
        if (st.str == ScanState::Str::Basic) {
            if (s[i] == '\\') {
                i += 2;
            } else if (s[i] == '"' && quote_run(s, i, '"') >= 3) {
                i += quote_run(s, i, '"');
                st.str = ScanState::Str::None;
            } else {
                ++i;
            }
            continue;
        }
        if (st.str == ScanState::Str::Literal) {
            if (s[i] == '\'' && quote_run(s, i, '\'') >= 3) {
                i += quote_run(s, i, '\'');
                st.str = ScanState::Str::None;
            } else {
                ++i;
            }
            continue;
        }
        const char c = s[i];
        if (c == '#')
            return;
        if (c == '"' || c == '\'') {
            if (quote_run(s, i, c) >= 3) {
                st.str = c == '"' ? ScanState::Str::Basic : ScanState::Str::Literal;
                i += 3;
                continue;
            }
            // A one-line string: up to its closing quote, or the end of the line.
            ++i;
            while (i < s.size() && s[i] != c) {
                if (c == '"' && s[i] == '\\')
                    ++i;
                ++i;
            }
            ++i;
            continue;
        }
        if (c == '[' || c == '{')
            ++st.depth;
        if ((c == ']' || c == '}') && st.depth > 0)
            --st.depth;
        ++i;
    }
}

bool is_toml_blank(char c) {
    return c == ' ' || c == '\t';
}

bool is_bare_key_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

// Picks one to four bytes by range; callers have already refused surrogates and values above
// 0x10FFFF. U+00E9 is below 0x800 and becomes 0xC3 0xA9.
void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// One key segment at `pos`: bare, "basic" or 'literal'. Advances `pos` past it.
std::optional<std::string> parse_key_segment(std::string_view s, size_t& pos) {
    if (pos >= s.size())
        return std::nullopt;
    std::string out;
    if (s[pos] == '\'') {
        const size_t end = s.find('\'', pos + 1);
        if (end == std::string_view::npos)
            return std::nullopt;
        out = s.substr(pos + 1, end - pos - 1);
        pos = end + 1;
        return out;
    }
    if (s[pos] == '"') {
        size_t i = pos + 1;
        while (i < s.size() && s[i] != '"') {
            if (s[i] != '\\') {
                out += s[i++];
                continue;
            }
            if (++i >= s.size())
                return std::nullopt;
            const char e = s[i++];
            switch (e) {
                case 'b':
                    out += '\b';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case '"':
                    out += '"';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case 'u':
                case 'U': {
                    const size_t digits = e == 'u' ? 4 : 8;
                    if (i + digits > s.size())
                        return std::nullopt;
                    uint32_t cp = 0;
                    const auto r = std::from_chars(s.data() + i, s.data() + i + digits, cp, 16);
                    if (r.ptr != s.data() + i + digits || cp > 0x10FFFF ||
                        (cp >= 0xD800 && cp <= 0xDFFF)) {
                        return std::nullopt;
                    }
                    append_utf8(out, cp);
                    i += digits;
                    break;
                }
                default:
                    return std::nullopt;
            }
        }
        if (i >= s.size())
            return std::nullopt;
        pos = i + 1;
        return out;
    }
    // A bare segment is the longest run of letters, digits, "_" and "-"; if there is none at pos,
    // the result is nothing.
    const size_t start = pos;
    while (pos < s.size() && is_bare_key_char(s[pos])) ++pos;
    if (pos == start)
        return std::nullopt;
    return std::string(s.substr(start, pos - start));
}

// A TOML key (possibly dotted) starting at `pos`, followed by `terminator`. Gives the key's
// text when it is a single segment; `pos` ends on the terminator.
std::optional<std::string> parse_single_key(std::string_view s, size_t& pos, char terminator) {
    // A dotted key such as video.fps yields two segments and so gives nothing, which sends callers
    // to their raw-text fallback. Blanks around segments and dots are skipped.
    std::vector<std::string> segments;
    while (true) {
        while (pos < s.size() && is_toml_blank(s[pos])) ++pos;
        auto segment = parse_key_segment(s, pos);
        if (!segment)
            return std::nullopt;
        segments.push_back(std::move(*segment));
        while (pos < s.size() && is_toml_blank(s[pos])) ++pos;
        if (pos < s.size() && s[pos] == '.') {
            ++pos;
            continue;
        }
        break;
    }
    if (pos >= s.size() || s[pos] != terminator || segments.size() != 1)
        return std::nullopt;
    return std::move(segments.front());
}

// "[[x]]" array-of-tables lines also count as headers.
bool is_header_shape(std::string_view trimmed) {
    return !trimmed.empty() && trimmed.front() == '[' &&
           trimmed.find(']', 1) != std::string_view::npos;
}

// The table name of a header: between "[" and the first "]", trimmed; a quoted name is
// decoded so that ["video"] is the same table as [video].
std::string header_name(std::string_view trimmed) {
    // "[ video ]" and ["video"] both decode to "video". For "[[clips]]" decoding is skipped
    // because the second character is "[", so the name is "[clips", which never equals a section
    // name; a dotted "[a.b]" fails decoding and keeps "a.b".
    const size_t close = trimmed.find(']', 1);
    std::string name = trim_unicode_space(trimmed.substr(1, close - 1));
    if (trimmed.size() > 1 && trimmed[1] != '[') {
        size_t pos = 1;
        if (auto decoded = parse_single_key(trimmed, pos, ']'))
            return *decoded;
    }
    return name;
}

// The key of a key line: the part before the first "=", trimmed, with a quoted key decoded.
// `value_at` is where the value starts (npos without "=").
std::string key_name(std::string_view trimmed, size_t& value_at) {
    // "fps = 60" gives "fps", with value_at just past "=". "video.fps = 60" is not a single
    // segment, so the name is the raw "video.fps" and never matches a plain key.
    size_t pos = 0;
    if (auto decoded = parse_single_key(trimmed, pos, '=')) {
        value_at = pos + 1;
        return *decoded;
    }
    const size_t eq = trimmed.find('=');
    value_at = eq == std::string_view::npos ? eq : eq + 1;
    return trim_unicode_space(trimmed.substr(0, eq));
}

// Only the first line of a statement gets a shape; the continuation lines it spans keep the
// default Other with span 1. A key line "a = [" followed by "1," and "]" stays open across the
// lines and gets span 3.
std::vector<LineShape> classify_lines(const std::vector<std::string>& lines) {
    std::vector<LineShape> shapes(lines.size());
    size_t i = 0;
    while (i < lines.size()) {
        const std::string trimmed = trim_unicode_space(lines[i]);
        LineShape& shape = shapes[i];
        if (trimmed.empty() || trimmed.front() == '#') {
            ++i;
            continue;
        }
        if (is_header_shape(trimmed)) {
            shape.kind = LineShape::Kind::Header;
            shape.name = header_name(trimmed);
            ++i;
            continue;
        }
        size_t value_at = std::string::npos;
        shape.kind = LineShape::Kind::Key;
        shape.name = key_name(trimmed, value_at);
        ScanState st;
        if (value_at != std::string::npos) {
            scan_value(std::string_view(trimmed).substr(value_at), st);
        }
        size_t next = i + 1;
        while (st.open() && next < lines.size()) {
            scan_value(lines[next], st);
            ++next;
        }
        shape.span = next - i;
        i = next;
    }
    return shapes;
}

bool is_key_line(const LineShape& shape, std::string_view key) {
    return shape.kind == LineShape::Kind::Key && shape.name == key;
}

// The edit exactly as the line rules give it.
std::string edit_lines(std::string_view text, std::string_view section, std::string_view key,
                       std::string_view value) {
    // Stepping by span keeps lines inside multi-line values from matching. The first matching key
    // in a matching section is replaced, and the continuation lines of its value are removed. A
    // missing key goes right after the section's last header, so a section written twice gets it
    // in its later part. With no header at all, a blank line, the header and the key are appended
    // at the end; keys above the first header never match.
    const std::string new_line = fmt::format("{} = {}", key, value);
    std::vector<std::string> lines = split_lines(text);
    const std::vector<LineShape> shapes = classify_lines(lines);
    bool in_section = false;
    std::optional<size_t> last_header;
    for (size_t i = 0; i < lines.size(); i += shapes[i].span) {
        const LineShape& shape = shapes[i];
        if (shape.kind == LineShape::Kind::Header) {
            in_section = shape.name == section;
            if (in_section)
                last_header = i;
        } else if (in_section && is_key_line(shape, key)) {
            // A multi-line value goes with its first line.
            lines.erase(lines.begin() + static_cast<ptrdiff_t>(i + 1),
                        lines.begin() + static_cast<ptrdiff_t>(i + shape.span));
            lines[i] = new_line;
            return join_lines(lines);
        }
    }
    if (last_header) {
        lines.insert(lines.begin() + static_cast<ptrdiff_t>(*last_header + 1), new_line);
    } else {
        lines.emplace_back();
        lines.push_back(fmt::format("[{}]", section));
        lines.push_back(new_line);
    }
    return join_lines(lines);
}

// A key as TOML writes it: bare when it can be, else a basic string.
std::string toml_key(std::string_view key) {
    // An empty key is not bare and is written as "".
    const bool bare = !key.empty() && std::all_of(key.begin(), key.end(), is_bare_key_char);
    return bare ? std::string(key) : toml_string(key);
}

// to_chars gives the shortest text that reads back to the same double, and ".0" is added when that
// text has no point or exponent, so 3.0 is written as 3.0 and not as the integer 3.
std::string toml_float(double v) {
    if (std::isnan(v))
        return "nan";
    if (std::isinf(v))
        return v < 0 ? "-inf" : "inf";
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    std::string text(buf, static_cast<size_t>(r.ptr - buf));
    if (text.find_first_of(".e") == std::string::npos)
        text += ".0";
    return text;
}

// A value on one line; tables become inline tables. toml++'s own formatter is not used: its
// column count is undefined behaviour for some numbers (NaN, tiny floats, INT64_MIN).
void write_inline(std::string& out, const toml::node& node) {
    // Arrays and tables recurse, so every value stays on one line: a table holding a = 1 and b =
    // "x" is written as { a = 1, b = "x" }, and an empty table as {}. Dates and times use toml++'s
    // stream output.
    switch (node.type()) {
        case toml::node_type::string:
            out += toml_string(node.as_string()->get());
            return;
        case toml::node_type::integer:
            out += std::to_string(node.as_integer()->get());
            return;
        case toml::node_type::floating_point:
            out += toml_float(node.as_floating_point()->get());
            return;
        case toml::node_type::boolean:
            out += node.as_boolean()->get() ? "true" : "false";
            return;
        case toml::node_type::array: {
            out += '[';
            const auto& array = *node.as_array();
            for (size_t i = 0; i < array.size(); ++i) {
                out += i == 0 ? "" : ", ";
                write_inline(out, *array.get(i));
            }
            out += ']';
            return;
        }
        case toml::node_type::table: {
            out += '{';
            bool first = true;
            for (const auto& [key, value] : *node.as_table()) {
                out += first ? " " : ", ";
                first = false;
                out += toml_key(key.str());
                out += " = ";
                write_inline(out, value);
            }
            out += first ? "}" : " }";
            return;
        }
        default: {
            std::ostringstream text;
            if (const auto* d = node.as_date())
                text << d->get();
            else if (const auto* t = node.as_time())
                text << t->get();
            else if (const auto* dt = node.as_date_time())
                text << dt->get();
            out += text.str();
            return;
        }
    }
}

std::string format_node(const toml::node& node) {
    std::string out;
    write_inline(out, node);
    return out;
}

// The whole document: top-level values first, then one header per table with its entries.
std::string write_document(const toml::table& root) {
    // Only top-level tables get headers; a table nested in one is written inline through
    // format_node. A blank line comes before each header that has output above it, and an empty
    // document still gives "\n".
    std::string out;
    for (const auto& [key, value] : root) {
        if (value.is_table())
            continue;
        out += toml_key(key.str()) + " = " + format_node(value) + "\n";
    }
    for (const auto& [key, value] : root) {
        const auto* table = value.as_table();
        if (table == nullptr)
            continue;
        out += (out.empty() ? "[" : "\n[") + toml_key(key.str()) + "]\n";
        for (const auto& [k, v] : *table) {
            out += toml_key(k.str()) + " = " + format_node(v) + "\n";
        }
    }
    return out.empty() ? "\n" : out;
}

// The value of `section.key` in a parsed text, when it is there.
const toml::node* find_entry(const toml::table& root, std::string_view section,
                             std::string_view key) {
    const auto* table = root.get_as<toml::table>(section);
    return table == nullptr ? nullptr : table->get(key);
}

bool holds_value(std::string_view text, std::string_view section, std::string_view key,
                 const toml::node& expected) {
    // Values are compared by their written form, so the integer 20 and the float 20.0 count as
    // different.
    auto parsed = parse_toml(text);
    if (!parsed)
        return false;
    const toml::node* found = find_entry(*parsed, section, key);
    return found != nullptr && format_node(*found) == format_node(expected);
}

// For a text that keeps the edited section in a form the line rules do not see (an inline
// table, dotted keys, a positional array): the edit made on the parsed document, written out
// anew. Comments are lost, but the file still reads.
std::optional<std::string> edit_document(toml::table root, std::string_view section,
                                         std::string_view key, const toml::node& value) {
    // Works on a copy of the root. A missing section becomes an empty table. A positional array
    // becomes a table by pairing its elements with the names section_keys gives, in order;
    // elements past the last name are dropped. Any other non-table value gives nothing. visit
    // inserts the value under its own node type.
    toml::node* existing = root.get(section);
    if (existing == nullptr) {
        root.insert(section, toml::table{});
    } else if (auto* array = existing->as_array()) {
        // Only a positional section turns into a table; an array of tables is no section.
        const std::optional<std::vector<std::string_view>> keys = section_keys(section);
        if (!keys || array->is_array_of_tables())
            return std::nullopt;
        toml::table converted;
        for (size_t i = 0; i < std::min(array->size(), keys->size()); ++i) {
            converted.insert((*keys)[i], *array->get(i));
        }
        root.insert_or_assign(section, std::move(converted));
    } else if (!existing->is_table()) {
        return std::nullopt;
    }
    auto* table = root.get_as<toml::table>(section);
    value.visit([&](const auto& v) { table->insert_or_assign(key, v); });
    return write_document(root);
}

// The value text read as a TOML value, when it is one.
std::optional<toml::table> parse_value_text(std::string_view value) {
    // Whether a text is a TOML value is judged by parsing it as "v = ..."; a text that brings in a
    // second key, such as "1\nw = 2", parses to two entries and is refused.
    auto parsed = parse_toml(fmt::format("v = {}", value));
    if (!parsed || parsed->size() != 1 || parsed->get("v") == nullptr)
        return std::nullopt;
    return std::move(*parsed);
}

// If the original text or the value does not parse, there is nothing to check against and the line
// edit is returned. Otherwise the line edit is kept when it holds the value, and the document
// rewrite is tried next under the same check. Failing both, a line edit that still parses is kept;
// only one that would break the file gives the original text back, with its line ends normalised.
std::string set_config_key_checked(std::string_view text, std::string_view section,
                                   std::string_view key, std::string_view value) {
    std::string edited = edit_lines(text, section, key, value);
    auto original = parse_toml(text);
    if (!original)
        return edited;
    auto value_doc = parse_value_text(value);
    if (!value_doc)
        return edited;
    const toml::node& value_node = *value_doc->get("v");
    if (holds_value(edited, section, key, value_node))
        return edited;
    if (auto rewritten = edit_document(std::move(*original), section, key, value_node)) {
        if (holds_value(*rewritten, section, key, value_node))
            return *rewritten;
    }
    // Never make a text that reads into one that does not.
    if (parse_toml(edited))
        return edited;
    return join_lines(split_lines(text));
}

const std::vector<std::string>& template_lines() {
    static const std::vector<std::string> lines = split_lines(CONFIG_TEMPLATE);
    return lines;
}

// Steps by span, so a header inside a multi-line value is never found; returns the first header
// with that name.
std::optional<size_t> find_header(const std::vector<LineShape>& shapes, std::string_view name) {
    for (size_t i = 0; i < shapes.size(); i += shapes[i].span) {
        if (shapes[i].kind == LineShape::Kind::Header && shapes[i].name == name)
            return i;
    }
    return std::nullopt;
}

std::optional<size_t> find_key_line(const std::vector<LineShape>& shapes, size_t from,
                                    std::string_view key) {
    for (size_t i = from; i < shapes.size(); i += shapes[i].span) {
        if (is_key_line(shapes[i], key))
            return i;
    }
    return std::nullopt;
}

// Keeps the shape list parallel to the lines after an insertion, so later searches and span steps
// stay aligned. A header is named after the section given rather than parsed, and blank or comment
// lines stay Other with span 1.
LineShape shape_of_inserted(const std::string& line, std::string_view section, bool is_header) {
    LineShape shape;
    if (is_header) {
        shape.kind = LineShape::Kind::Header;
        shape.name = section;
    } else if (!line.empty() && line.front() != '#') {
        shape.kind = LineShape::Kind::Key;
        size_t value_at = 0;
        shape.name = key_name(line, value_at);
    }
    return shape;
}

}  // namespace

// Any exception from parsing or checking falls back to the unchecked line edit.
std::string set_config_key(std::string_view text, std::string_view section, std::string_view key,
                           std::string_view value) {
    // The reader skips a byte-order mark at the start; so do the lines, and it stays.
    const std::string_view mark = text.starts_with(kByteOrderMark) ? kByteOrderMark : "";
    text.remove_prefix(mark.size());
    try {
        return std::string(mark) + set_config_key_checked(text, section, key, value);
    } catch (const std::exception&) {
        return std::string(mark) + edit_lines(text, section, key, value);
    }
}

// Each edit works on the previous edit's output, so a later edit of the same key wins.
std::string set_config_keys(std::string_view text, const std::vector<ConfigEdit>& edits) {
    std::string out(text);
    for (const auto& edit : edits) out = set_config_key(out, edit.section, edit.key, edit.value);
    return out;
}

std::string toml_string(std::string_view text) {
    const std::string valid = utf8_lossy(text);
    std::string out = "\"";
    for (const char ch : valid) {
        const auto c = static_cast<unsigned char>(ch);
        if (ch == '\\') {
            out += "\\\\";
        } else if (ch == '"') {
            out += "\\\"";
        } else if ((c < 0x20 && ch != '\t') || c == 0x7F) {
            // Control characters cannot stand in a basic string as they are.
            out += fmt::format("\\u{:04X}", c);
        } else {
            out += ch;
        }
    }
    out += '"';
    return out;
}

Status write_config_text(const std::string& path, std::string_view text) {
    try {
        if (auto err = write_text_file(path, text))
            return Error(*err);
        return {};
    } catch (const std::exception& e) {
        return Error(e.what());
    }
}

// A missing file reads as the template, so callers parse and edit the defaults exactly as they
// would a real file; other failures carry their own text.
Result<std::string> read_config_text(const std::string& path) {
    try {
        auto read = read_text_file(path);
        if (auto* failure = std::get_if<IoFailure>(&read)) {
            if (failure->not_found)
                return std::string(CONFIG_TEMPLATE);
            return Error(failure->text);
        }
        return std::get<std::string>(std::move(read));
    } catch (const std::exception& e) {
        return Error(e.what());
    }
}

// Walks the template line by line, keeping its current section, the comment lines just above the
// current key, and an anchor: the user's line after which the next missing key goes. A key the
// user already has moves the anchor to that key's line, which keeps template order around existing
// keys. A file whose [backlog] holds only seconds therefore gains short_clip_length and its
// comment right after the seconds line.
std::optional<std::string> add_new_config_entries_to_text(std::string_view text) {
    const std::string_view mark = text.starts_with(kByteOrderMark) ? kByteOrderMark : "";
    text.remove_prefix(mark.size());
    try {
        auto user = parse_toml(text);
        if (!user || !read_config_table(*user))
            return std::nullopt;

        std::vector<std::string> lines = split_lines(text);
        std::vector<LineShape> shapes = classify_lines(lines);
        std::string section;
        std::optional<size_t> anchor;
        std::vector<std::string> pending;
        std::vector<std::pair<std::string, std::string>> added;

        for (const std::string& line : template_lines()) {
            if (is_header_shape(line)) {
                section = trim_unicode_space(line.substr(1, line.find(']', 1) - 1));
                anchor = find_header(shapes, section);
                pending.clear();
            } else if (!line.empty() && line.front() == '#') {
                pending.push_back(line);
            } else if (line.find('=') != std::string::npos) {
                const std::string key = trim_unicode_space(line.substr(0, line.find('=')));
                if (find_entry(*user, section, key) != nullptr) {
                    const size_t from = anchor ? *anchor + shapes[*anchor].span : 0;
                    if (auto found = find_key_line(shapes, from, key))
                        anchor = found;
                    pending.clear();
                    continue;
                }
                // When the section has no header, the block starts with a blank line and a new
                // header at the end of the file. The anchor then moves to the inserted key, so the
                // section's next missing keys follow it.
                const size_t at = anchor ? *anchor + shapes[*anchor].span : lines.size();
                std::vector<std::string> block;
                std::vector<LineShape> block_shapes;
                if (!anchor) {
                    block = {"", fmt::format("[{}]", section)};
                    block_shapes = {LineShape{}, shape_of_inserted(block[1], section, true)};
                }
                for (auto& comment : pending) {
                    block.push_back(std::move(comment));
                    block_shapes.emplace_back();
                }
                block.push_back(line);
                block_shapes.push_back(shape_of_inserted(line, section, false));
                const auto pos = static_cast<ptrdiff_t>(at);
                lines.insert(lines.begin() + pos, block.begin(), block.end());
                shapes.insert(shapes.begin() + pos, block_shapes.begin(), block_shapes.end());
                anchor = at + block.size() - 1;
                pending.clear();
                added.emplace_back(section, key);
            } else {
                // Blank template lines drop pending comments, so only comments directly above a
                // key travel with it.
                pending.clear();
            }
        }
        if (added.empty())
            return std::nullopt;

        std::string result = join_lines(lines);
        // Insertions must land in their own tables and keep the file readable; a section kept
        // in another form (an inline table, dotted keys) is left as the user wrote it.
        auto check = parse_toml(result);
        if (!check || !read_config_table(*check))
            return std::nullopt;
        for (const auto& [s, k] : added) {
            if (find_entry(*check, s, k) == nullptr)
                return std::nullopt;
        }
        return std::string(mark) + result;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A missing or unreadable file is left alone and is not created here; failures reach only the log,
// so start-up continues.
void add_new_config_entries(const std::string& path) {
    try {
        auto read = read_text_file(path);
        if (std::holds_alternative<IoFailure>(read))
            return;
        auto text = add_new_config_entries_to_text(std::get<std::string>(read));
        if (!text)
            return;
        if (auto err = write_text_file(path, *text)) {
            LOG_WARN("morvish::config", "configuration: new entries not added: {}", *err);
            return;
        }
        LOG_INFO("morvish::config", "configuration: new entries added to {}", path_text(path));
    } catch (const std::exception& e) {
        LOG_WARN("morvish::config", "configuration: new entries not added: {}", e.what());
    }
}

}  // namespace morvish
