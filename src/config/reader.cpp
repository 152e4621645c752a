/*
 * Turns configuration text into a Config. prepare_for_reader first screens the raw text for
 * non-ASCII bytes in the places where toml++ misbehaves, then toml::parse builds a table.
 * read_config_table matches each top-level key to a SectionSpec and each key inside to a
 * FieldSpec. read_by_kind converts the node into a Value according to the field's Kind, and the
 * field's setter stores that alternative into the matching Config member. The first fault stops
 * the read and becomes an Error message. The spec table is built once, on first use, and every
 * lookup points into it.
 */
#include "config/config.hpp"
#include "config/reader.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <type_traits>

#include <toml++/toml.h>

#include "base/fd.hpp"
#include "base/text.hpp"

namespace morvish {

using namespace config_detail;

namespace {

// The shape of value a field accepts, which picks the branch of read_by_kind; Anything accepts
// every value and yields an empty Value.
enum class Kind : uint8_t { Text, Flag, U32, U64, F32, Codec, Encoder, Tracks, Noise, Anything };

using Value = std::variant<std::monostate, std::string, bool, uint32_t, uint64_t, float, Codec,
                           Encoder, Tracks, NoiseReduction>;

using Setter = void (*)(Config&, Value&&);

// Reaches the member through a pointer to the section and then a pointer to its member; std::get
// needs the Value to hold exactly the member's type, so a spec whose Kind yields another type
// throws std::bad_variant_access, which parse_config turns into an Error.
template <auto Section, auto Member>
void set_field(Config& c, Value&& v) {
    auto& field = (c.*Section).*Member;
    field = std::get<std::remove_cvref_t<decltype(field)>>(std::move(v));
}

// One accepted key of a section: its name, how its value is read, and where it is stored.
struct FieldSpec {
    std::string_view key;
    Kind kind;
    Setter set;  // nullptr: read and dropped
};

// One accepted table; struct_name is what the invalid-type message expects when the section is
// neither a table nor an array.
struct SectionSpec {
    std::string_view name;
    std::string_view struct_name;
    std::vector<FieldSpec> fields;
    std::string expected;  // the list for the undeclared-key message

    // Keys in declared order, which is the order positional arrays fill and the order the
    // expected-keys message lists them.
    std::vector<std::string_view> keys() const {
        std::vector<std::string_view> out;
        for (const auto& f : fields) out.push_back(f.key);
        return out;
    }
};

// The accepted sections and keys, built once as a function-local static; notify.sound_file takes
// any value and, with no setter, leaves the Config unchanged.
const std::vector<SectionSpec>& section_specs() {
    using C = Config;
    static const std::vector<SectionSpec> specs = [] {
        std::vector<SectionSpec> s = {
            {"general",
             "struct General",
             {{"start_with_windows", Kind::Flag,
               set_field<&C::general, &General::start_with_windows>}},
             {}},
            {"hotkeys",
             "struct Hotkeys",
             {{"save", Kind::Text, set_field<&C::hotkeys, &Hotkeys::save>},
              {"save_short", Kind::Text, set_field<&C::hotkeys, &Hotkeys::save_short>}},
             {}},
            {"output",
             "struct Output",
             {{"dir", Kind::Text, set_field<&C::output, &Output::dir>},
              {"filename", Kind::Text, set_field<&C::output, &Output::filename>}},
             {}},
            {"backlog",
             "struct Backlog",
             {{"seconds", Kind::U32, set_field<&C::backlog, &Backlog::seconds>},
              {"short_clip_length", Kind::U32,
               set_field<&C::backlog, &Backlog::short_clip_length>}},
             {}},
            {"video",
             "struct Video",
             {{"monitor", Kind::U64, set_field<&C::video, &Video::monitor>},
              {"width", Kind::U32, set_field<&C::video, &Video::width>},
              {"height", Kind::U32, set_field<&C::video, &Video::height>},
              {"fps", Kind::U32, set_field<&C::video, &Video::fps>},
              {"codec", Kind::Codec, set_field<&C::video, &Video::codec>},
              {"encoder", Kind::Encoder, set_field<&C::video, &Video::encoder>},
              {"bitrate_mbit", Kind::U32, set_field<&C::video, &Video::bitrate_mbit>},
              {"cursor", Kind::Flag, set_field<&C::video, &Video::cursor>}},
             {}},
            {"audio",
             "struct Audio",
             {{"system", Kind::Flag, set_field<&C::audio, &Audio::system>},
              {"mic", Kind::Flag, set_field<&C::audio, &Audio::mic>},
              {"mic_device", Kind::Text, set_field<&C::audio, &Audio::mic_device>},
              {"tracks", Kind::Tracks, set_field<&C::audio, &Audio::tracks>},
              {"mic_gain_db", Kind::F32, set_field<&C::audio, &Audio::mic_gain_db>},
              {"mic_noise_reduction", Kind::Noise,
               set_field<&C::audio, &Audio::mic_noise_reduction>},
              {"bitrate_kbit", Kind::U32, set_field<&C::audio, &Audio::bitrate_kbit>}},
             {}},
            {"notify",
             "struct Notify",
             {{"sound", Kind::Flag, set_field<&C::notify, &Notify::sound>},
              {"toast", Kind::Flag, set_field<&C::notify, &Notify::toast>},
              {"volume", Kind::U32, set_field<&C::notify, &Notify::volume>},
              {"sound_file", Kind::Anything, nullptr}},
             {}},
        };
        // expected can only be filled after the field lists exist, because join_expected works
        // from keys().
        for (auto& section_spec : s) section_spec.expected = join_expected(section_spec.keys());
        return s;
    }();
    return specs;
}

// The message list of section names for an unknown top-level key, in the order of section_specs.
const std::string& section_list() {
    static const std::string list = [] {
        std::vector<std::string_view> names;
        for (const auto& s : section_specs()) names.push_back(s.name);
        return join_expected(names);
    }();
    return list;
}

// Linear search; the pointer returned points into the static vector, so it stays valid for the
// whole run; null means the name is not a section.
const SectionSpec* find_section(std::string_view name) {
    for (const auto& s : section_specs()) {
        if (s.name == name)
            return &s;
    }
    return nullptr;
}

// Linear search of the section's fields; null makes read_section report an unknown field.
const FieldSpec* find_field(const SectionSpec& section_spec, std::string_view key) {
    for (const auto& f : section_spec.fields) {
        if (f.key == key)
            return &f;
    }
    return nullptr;
}

// Codec, Encoder, Tracks and Anything give an empty text; read_by_kind never passes them here,
// because the enumerations report their own errors and Anything cannot fail.
std::string_view kind_name(Kind kind) {
    switch (kind) {
        case Kind::Text:
            return "a string";
        case Kind::Flag:
            return "a boolean";
        case Kind::U32:
            return "u32";
        case Kind::U64:
            return "usize";
        case Kind::F32:
            return "f32";
        case Kind::Noise:
            return "off, low, medium, high or max";
        default:
            return "";
    }
}

// A string as the reader's messages show it: in double quotes, with escapes.
std::string quoted_for_message(std::string_view text) {
    // Bytes are read as unsigned char so that UTF-8 lead bytes compare above 0x7F rather than as
    // negative values.
    std::string out = "\"";
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '\0':
                out += "\\0";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            default:
                break;
        }
        if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\u{{{:x}}}", c);
        } else if (c == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // C1 control characters, U+0080 to U+009F.
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
            ++i;
        } else {
            // Printable ASCII, other UTF-8 sequences and stray high bytes are copied unchanged.
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

// The value and its type as error messages show them; dates, times and tables all fall under
// "map".
std::string describe(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::string:
            return "string " + quoted_for_message(node.as_string()->get());
        case toml::node_type::integer:
            return fmt::format("integer `{}`", node.as_integer()->get());
        case toml::node_type::floating_point: {
            std::string text = shortest_fixed(node.as_floating_point()->get());
            // A float whose shortest text is only sign and digits, such as "3", gets ".0" so it
            // reads as 3.0; texts such as "inf" keep their letters and get nothing added.
            if (text.find_first_not_of("-0123456789") == std::string::npos)
                text += ".0";
            return fmt::format("floating point `{}`", text);
        }
        case toml::node_type::boolean:
            return fmt::format("boolean `{}`", node.as_boolean()->get() ? "true" : "false");
        case toml::node_type::array:
            return "sequence";
        default:
            return "map";
    }
}

// Type names for the enum-table message; the default covers dates and times.
std::string_view value_type_name(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::string:
            return "string";
        case toml::node_type::integer:
            return "integer";
        case toml::node_type::floating_point:
            return "float";
        case toml::node_type::boolean:
            return "boolean";
        case toml::node_type::array:
            return "array";
        case toml::node_type::table:
            return "table";
        default:
            return "datetime";
    }
}

// Length of the run of q starting at i, 0 when s[i] is not q; a run of 3 or more opens or closes a
// multi-line string.
size_t quote_run_at(std::string_view s, size_t i, char q) {
    size_t n = 0;
    while (i + n < s.size() && s[i + n] == q) ++n;
    return n;
}

Error invalid_type(const toml::node& node, std::string_view expected) {
    return Error(fmt::format("invalid type: {}, expected {}", describe(node), expected));
}

Error invalid_value(const toml::node& node, std::string_view expected) {
    return Error(fmt::format("invalid value: {}, expected {}", describe(node), expected));
}

Error unknown_field(std::string_view key, std::string_view expected) {
    return Error(fmt::format("unknown field `{}`, expected {}", key, expected));
}

// if constexpr compiles each converter only in its own instantiation, so a Kind that does not
// match E falls through to the error.
template <typename E>
Result<E> read_variant_name(std::string_view text, Kind kind) {
    switch (kind) {
        case Kind::Codec:
            if constexpr (std::is_same_v<E, Codec>)
                return codec_from_text(text);
            break;
        case Kind::Encoder:
            if constexpr (std::is_same_v<E, Encoder>)
                return encoder_from_text(text);
            break;
        case Kind::Tracks:
            if constexpr (std::is_same_v<E, Tracks>)
                return tracks_from_text(text);
            break;
        default:
            break;
    }
    return Error("wanted string or table");
}

// An enumeration given as a string, or as a table { name = {} } / { name = [] }.
template <typename E>
Result<E> read_enum(const toml::node& node, Kind kind) {
    // The plain form: the string is the variant's name.
    if (const auto* s = node.as_string())
        return read_variant_name<E>(s->get(), kind);
    const auto* table = node.as_table();
    if (table == nullptr)
        return Error("wanted string or table");
    // The table form must hold exactly one entry, whose key is the name, as in { name = {} }.
    if (table->empty())
        return Error("wanted exactly 1 element, found 0 elements");
    if (table->size() > 1)
        return Error("wanted exactly 1 element, more than 1 element");
    const auto entry = table->begin();
    const toml::node& inner = entry->second;
    auto value = read_variant_name<E>(entry->first.str(), kind);
    if (!value)
        return value;
    // The entry's value must be an empty table or an empty array; anything else is refused even
    // when the name was valid.
    if (const auto* t = inner.as_table()) {
        if (!t->empty())
            return Error("expected empty table");
    } else if (const auto* a = inner.as_array()) {
        if (!a->empty())
            return Error("expected empty array");
    } else {
        return Error(fmt::format("expected table, found {}", value_type_name(inner)));
    }
    return value;
}

// GCC 12 with the sanitizers takes the string of a Value built from another alternative for
// maybe uninitialized once these are inlined; no path reads it.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// Converts a successful enumeration into the Value alternative for E, so set_field finds the
// member's own type.
template <typename E>
Result<Value> read_enum_value(const toml::node& node, Kind kind) {
    auto v = read_enum<E>(node, kind);
    if (!v)
        return std::move(v).error();
    return Value(*v);
}

// Checks the node's TOML type first (invalid type), then its range or spelling (invalid value).
Result<Value> read_by_kind(const toml::node& node, Kind kind) {
    switch (kind) {
        case Kind::Text:
            if (const auto* s = node.as_string())
                return Value(s->get());
            return invalid_type(node, kind_name(kind));
        case Kind::Flag:
            if (const auto* b = node.as_boolean())
                return Value(b->get());
            return invalid_type(node, kind_name(kind));
        case Kind::U32:
            if (const auto* i = node.as_integer()) {
                const int64_t v = i->get();
                // u32 takes 0 to 4294967295: -1 and 4294967296 both give an invalid-value error.
                if (v < 0 || v > int64_t{UINT32_MAX})
                    return invalid_value(node, kind_name(kind));
                return Value(static_cast<uint32_t>(v));
            }
            return invalid_type(node, kind_name(kind));
        case Kind::U64:
            if (const auto* i = node.as_integer()) {
                // Only negatives are refused; a TOML integer never exceeds the signed 64-bit
                // range, so every accepted value fits.
                if (i->get() < 0)
                    return invalid_value(node, kind_name(kind));
                return Value(static_cast<uint64_t>(i->get()));
            }
            return invalid_type(node, kind_name(kind));
        case Kind::F32:
            // Beyond the 32-bit range the nearest value is an infinity (IEEE conversion).
            if (const auto* f = node.as_floating_point()) {
                return Value(static_cast<float>(f->get()));
            }
            // Integers are accepted as floats too, so mic_gain_db = 3 reads as 3.0.
            if (const auto* i = node.as_integer())
                return Value(static_cast<float>(i->get()));
            return invalid_type(node, kind_name(kind));
        case Kind::Codec:
            return read_enum_value<Codec>(node, kind);
        case Kind::Encoder:
            return read_enum_value<Encoder>(node, kind);
        case Kind::Tracks:
            return read_enum_value<Tracks>(node, kind);
        case Kind::Noise:
            if (const auto* s = node.as_string()) {
                // Tries each level from 0 to Max against its text, so the NoiseReduction values
                // must run without gaps from 0 to Max.
                for (uint8_t n = 0; n <= static_cast<uint8_t>(NoiseReduction::Max); ++n) {
                    const auto level = static_cast<NoiseReduction>(n);
                    if (s->get() == noise_reduction_text(level))
                        return Value(level);
                }
                return invalid_value(node, kind_name(kind));
            }
            return invalid_type(node, kind_name(kind));
        case Kind::Anything:
            // Any node is accepted and nothing is kept.
            return Value();
    }
    // Only a Kind value outside the enumerators gets here; it gives an empty Value.
    return Value();
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Converts before storing, so a field that fails leaves its member untouched; fields read earlier
// stay set, but the whole Config is dropped on error anyway.
Status read_field(Config& config, const FieldSpec& field, const toml::node& node) {
    // The value is read even when there is no setter, so a key that is read and dropped still gets
    // its type checked.
    auto value = read_by_kind(node, field.kind);
    if (!value)
        return std::move(value).error();
    if (field.set != nullptr)
        field.set(config, std::move(*value));
    return {};
}

// A section may be a table of keys, or an array of values taken by position.
Status read_section(Config& config, const SectionSpec& section_spec, const toml::node& node) {
    if (const auto* table = node.as_table()) {
        for (const auto& [key, value] : *table) {
            const FieldSpec* field = find_field(section_spec, key.str());
            // The first undeclared key ends the read, listing the keys this section accepts.
            if (field == nullptr)
                return unknown_field(key.str(), section_spec.expected);
            TRY(read_field(config, *field, value));
        }
        return {};
    }
    if (const auto* array = node.as_array()) {
        // Positional: the elements are the keys' values in declared order.
        const size_t n = std::min(array->size(), section_spec.fields.size());
        for (size_t i = 0; i < n; ++i) {
            TRY(read_field(config, section_spec.fields[i], *array->get(i)));
        }
        return {};
    }
    if (node.is_date() || node.is_time() || node.is_date_time()) {
        // A date or time in place of a section is reported as this unknown field, not as a type
        // error.
        return unknown_field("$__toml_private_datetime", section_spec.expected);
    }
    return invalid_type(node, section_spec.struct_name);
}

}  // namespace

// Sections and keys that are absent keep their defaults; hotkeys and output are reset from their
// own default functions on top of default_config.
Result<Config> config_detail::read_config_table(const toml::table& root) {
    Config config = default_config();
    config.hotkeys = default_hotkeys();
    config.output = default_output();
    for (const auto& [key, value] : root) {
        const SectionSpec* section_spec = find_section(key.str());
        if (section_spec == nullptr)
            return unknown_field(key.str(), section_list());
        TRY(read_section(config, *section_spec, value));
    }
    return config;
}

// The declared keys of a section, in order; nullopt when no section has that name.
std::optional<std::vector<std::string_view>> config_detail::section_keys(std::string_view section) {
    const SectionSpec* found = find_section(section);
    if (found == nullptr)
        return std::nullopt;
    return found->keys();
}

namespace {

// The reader's message alone; every redefinition is reported as "duplicate key".
std::string reader_message(std::string_view description) {
    // toml++ says "Error while parsing ...: cannot redefine existing ..." and the like.
    if (description.find("cannot redefine existing ") != std::string_view::npos ||
        (description.find("cannot insert '") != std::string_view::npos &&
         description.ends_with("' into existing inline table"))) {
        // Both toml++ wordings for a key defined twice become one message.
        return "duplicate key";
    }
    return std::string(description);
}

// toml++ 3.3 asks whether a non-ASCII character is white space in a few places, and its
// answer is undefined behaviour for most of them (an unreachable branch of its generated
// table). Those places are: outside strings and comments (never valid TOML), right after a
// backslash in a multi-line basic string (an invalid escape, or a backslash that is not last
// on its line), and the first character after a line-ending backslash's white space. The
// first two are refused here with a message of the same kind; the third is valid TOML, and
// the backslash with the white space it removes is dropped so the text means the same.
// The reader stops at its first fault, so tracking strings and comments as it does is enough.
Result<std::string> prepare_for_reader(std::string_view text) {
    // Tracks where toml++ will be when it reaches each byte: ordinary text, a comment, or one of
    // the four string forms.
    enum class State { Normal, Comment, Basic, Literal, MlBasic, MlLiteral };
    // A byte with its top bit set; false past the end, so callers may look one byte ahead without
    // a bounds check.
    auto is_high = [&](size_t k) { return k < text.size() && (text[k] & 0x80) != 0; };
    // The lead byte plus up to three continuation bytes, decoded lossily, only so the message can
    // show the character.
    auto char_at = [&](size_t k) {
        size_t len = 1;
        while (k + len < text.size() && (text[k + len] & 0xC0) == 0x80 && len < 4) ++len;
        return utf8_lossy(text.substr(k, len));
    };
    auto run_of = [&](size_t k, char q) { return quote_run_at(text, k, q); };
    std::string out;
    size_t copied = 0;  // text[copied, i) is still to be copied into out
    // Scanning starts after a UTF-8 byte order mark, but copied stays 0, so the mark still reaches
    // the reader.
    size_t i = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    State state = State::Normal;
    // A quote opens a string only where a key or a value may start. Glued to a bare word or a
    // number the text is not TOML, and the reader may scan on across the quote.
    char prev = '\n';
    // A value that starts with a digit or a sign is scanned ahead by the reader up to its next
    // terminator, quotes included. Values start after "=" and inside arrays; headers and the
    // keys of inline tables are read without that scan.
    char last = '\n';         // the last character outside strings other than a blank
    std::vector<char> nests;  // open arrays ("[") and inline tables ("{")
    // Inside a [table] or [[array]] header, where "[" opens no array and quotes start quoted keys.
    bool in_header = false;
    // True when a high byte appears before the value's terminator, which means the reader's
    // look-ahead would reach it; x = 12"é" is refused this way.
    auto number_runs_into_high = [&](size_t k) {
        for (; k < text.size(); ++k) {
            if (std::string_view(" \t\r\n]},#").find(text[k]) != std::string_view::npos)
                break;
            if (is_high(k))
                return true;
        }
        return false;
    };
    while (i < text.size()) {
        const char c = text[i];
        switch (state) {
            case State::Normal:
                // Outside strings and comments a high byte is never valid TOML, so it is refused
                // here with a message like the reader's own.
                if (is_high(i)) {
                    return Error(
                        fmt::format("Error while parsing: unexpected character '{}'", char_at(i)));
                }
                if ((c >= '0' && c <= '9') || c == '+' || c == '-') {
                    // The number scan only matters where a value starts: after "=", or after "[",
                    // "," or a line break inside an array that is not a header.
                    const bool in_array = !in_header && !nests.empty() && nests.back() == '[';
                    if ((last == '=' ||
                         ((last == '[' || last == ',' || last == '\n') && in_array)) &&
                        number_runs_into_high(i)) {
                        return Error("Error while parsing value: could not determine value type");
                    }
                }
                if (c == '[') {
                    // A "[" is a header only when it starts a line outside every array or inline
                    // table; the second "[" of "[[" is then inside the header and is not counted.
                    if (last == '\n' && nests.empty()) {
                        in_header = true;
                    } else if (!in_header) {
                        nests.push_back('[');
                    }
                } else if (c == '{' && !in_header) {
                    nests.push_back('{');
                } else if ((c == ']' || c == '}') && !in_header && !nests.empty()) {
                    nests.pop_back();
                } else if (c == '\n' || (c == ']' && in_header && text.substr(i, 2) != "]]")) {
                    in_header = false;
                }
                // last skips blanks, so "x =  1" still sees "=" before the digit.
                if (c != ' ' && c != '\t' && c != '\r')
                    last = c;
                if (c == '#') {
                    state = State::Comment;
                } else if ((c == '"' || c == '\'') &&
                           std::string_view(" \t\n=[{,.").find(prev) != std::string_view::npos) {
                    const bool multi_line = run_of(i, c) >= 3;
                    if (c == '"') {
                        state = multi_line ? State::MlBasic : State::Basic;
                    } else {
                        state = multi_line ? State::MlLiteral : State::Literal;
                    }
                    // The opening quote or quotes are skipped so they are not mistaken for the
                    // closing ones.
                    i += multi_line ? 3 : 1;
                    continue;
                }
                prev = c;
                ++i;
                break;
            case State::Comment:
                // A line break ends the comment and makes the next line look fresh, so a header
                // may start on it.
                if (c == '\n') {
                    state = State::Normal;
                    prev = last = c;
                    in_header = false;
                }
                ++i;
                break;
            case State::Basic:
            case State::Literal:
                if (c == '\\' && state == State::Basic) {
                    // The escaped byte is skipped, so \" does not end the string.
                    i += 2;
                    continue;
                }
                // A line break also leaves the single-line string, since the reader refuses such a
                // string anyway.
                if (c == (state == State::Basic ? '"' : '\'') || c == '\n') {
                    state = State::Normal;
                    prev = last = c;
                }
                ++i;
                break;
            case State::MlLiteral:
                // The whole run is consumed, so the one or two quotes that may come before the
                // closing three are not taken as a new opening.
                if (c == '\'' && run_of(i, '\'') >= 3) {
                    i += run_of(i, '\'');
                    state = State::Normal;
                    prev = last = c;
                    continue;
                }
                ++i;
                break;
            case State::MlBasic: {
                if (c == '"' && run_of(i, '"') >= 3) {
                    i += run_of(i, '"');
                    state = State::Normal;
                    prev = last = c;
                    continue;
                }
                if (c != '\\') {
                    ++i;
                    continue;
                }
                // A backslash followed by blanks is looked at past the blanks, because a
                // line-ending backslash may have trailing white space.
                size_t k = i + 1;
                while (k < text.size() && (text[k] == ' ' || text[k] == '\t')) ++k;
                // A high byte here is either an invalid escape or a backslash that is not last on
                // its line; both are refused.
                if (is_high(k)) {
                    return Error(fmt::format(
                        "Error while parsing string: unknown escape sequence '\\{}'", char_at(k)));
                }
                const bool line_end =
                    k < text.size() && (text[k] == '\n' || text.substr(k, 2) == "\r\n");
                if (!line_end) {
                    i += 2;
                    continue;
                }
                // Skips all the blanks and line breaks that a line-ending backslash removes from
                // the string.
                while (k < text.size()) {
                    if (text[k] == ' ' || text[k] == '\t' || text[k] == '\n') {
                        ++k;
                    } else if (text.substr(k, 2) == "\r\n") {
                        k += 2;
                    } else {
                        break;
                    }
                }
                // When the first kept character is high, the backslash and the removed white space
                // are left out of the output; "a\", a line break, two spaces, then "é" becomes
                // "aé", the same string value.
                if (is_high(k)) {
                    out.append(text.substr(copied, i - copied));
                    copied = k;
                }
                // Scanning goes on from the first kept character whether or not text was dropped.
                i = k;
                break;
            }
        }
    }
    // Everything after the last drop is copied as it is, so text that needs no change passes
    // through whole.
    out.append(text.substr(copied));
    return out;
}

// The text as a TOML table, or the reader's message.
}  // namespace

// Screening runs first, so refused text never reaches toml::parse; the reader's own faults arrive
// as a parse_error and are reworded by reader_message.
Result<toml::table> config_detail::parse_toml(std::string_view raw) {
    try {
        auto text = prepare_for_reader(raw);
        if (!text)
            return std::move(text).error();
        return toml::parse(*text);
    } catch (const toml::parse_error& e) {
        return Error(reader_message(e.description()));
    } catch (const std::exception& e) {
        return Error(e.what());
    }
}

// Also catches exceptions thrown while reading the table, such as std::bad_variant_access from a
// setter, and returns them as an Error.
Result<Config> parse_config(std::string_view text) {
    try {
        auto table = parse_toml(text);
        if (!table)
            return std::move(table).error();
        return read_config_table(*table);
    } catch (const std::exception& e) {
        return Error(e.what());
    }
}

}  // namespace morvish
