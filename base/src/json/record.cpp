/*
 * Streams JSON text through nlohmann's SAX parser into a stack of frames held by a Reader, and
 * turns the first failure into an Error with a line and column. run pushes the root frame, and
 * Handler sends each event to the innermost frame unless a value is being skipped. A frame's begin
 * can push a frame for a nested value, as Codec<nlohmann::json>::begin does, and each end pops the
 * innermost one. Reader::fail keeps only the first message and the last character TrackingIterator
 * saw read. JsonFrame builds free-form values, and the write_ helpers append JSON text to a
 * string.
 */
#include "wovo/base/json/record.h"

#include <charconv>
#include <cmath>
#include <iterator>
#include <new>

namespace wovo::json {

std::string Error::to_string() const {
    return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

namespace detail {

namespace {

// A string quoted with backslash escapes, as in "invalid type: string ...".
std::string debug_quoted(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    static constexpr char hex[] = "0123456789abcdef";
                    out += "\\u{";
                    if (c >= 0x10) out += hex[c >> 4];
                    out += hex[c & 0xf];
                    out += '}';
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

// Shortest round-trip digits in plain notation, with ".0" for whole numbers.
std::string float_text(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    // Plain notation of the extreme finite doubles (near 1.8e308 or 5e-324) takes a few hundred
    // characters, which fits in 400.
    char buf[400];
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    std::string s(buf, res.ptr);
    // 3.0 prints as "3" and becomes "3.0". 0.5 stays "0.5".
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
}

// Describes a scalar for error messages: Int -5 gives "integer `-5`", and a string a"b gives
// string "a\"b". The final return covers a kind value that none of the cases lists.
std::string found_text(const Scalar& s) {
    switch (s.kind) {
        case Scalar::Kind::Null:
            return "null";
        case Scalar::Kind::Bool:
            return s.b ? "boolean `true`" : "boolean `false`";
        case Scalar::Kind::Int:
            return "integer `" + std::to_string(s.i) + "`";
        case Scalar::Kind::Uint:
            return "integer `" + std::to_string(s.u) + "`";
        case Scalar::Kind::Float:
            return "floating point `" + float_text(s.d) + "`";
        case Scalar::Kind::String:
            return "string " + debug_quoted(*s.str);
    }
    return "value";
}

// The context is the text nlohmann puts after "while parsing". A context that starts with "object"
// or "array" gets that article, and anything else reads as a value.
std::string_view article_for(std::string_view context) {
    if (context.starts_with("object")) return "an object";
    if (context.starts_with("array")) return "a list";
    return "a value";
}

// nlohmann's "[json.exception.parse_error.101] parse error at line 1, column 5: syntax error
// while parsing object - unexpected end of input; expected string literal" becomes a short
// description ("EOF while parsing an object").
std::string reword_syntax_error(std::string_view what) {
    std::string_view msg = what;
    // Overflow is checked before anything else, so the lexer's wording never reaches the caller.
    if (msg.find("number overflow") != std::string_view::npos) return "number out of range";
    // Cutting at "syntax error" drops the exception id and the position, because run computes the
    // position itself. A message without it loses only the bracketed id.
    if (auto p = msg.find("syntax error"); p != std::string_view::npos) {
        msg.remove_prefix(p);
    } else if (msg.starts_with("[json.exception.")) {
        if (auto p = msg.find("] "); p != std::string_view::npos) msg.remove_prefix(p + 2);
    }
    std::string_view context = "value";
    std::string_view detail = msg;
    constexpr std::string_view while_parsing = "syntax error while parsing ";
    // Traced: "syntax error while parsing object - unexpected end of input; expected string
    // literal" gives context "object" and detail "unexpected end of input; expected string
    // literal", which leads to "EOF while parsing an object".
    if (msg.starts_with(while_parsing)) {
        auto rest = msg.substr(while_parsing.size());
        if (auto dash = rest.find(" - "); dash != std::string_view::npos) {
            context = rest.substr(0, dash);
            detail = rest.substr(dash + 3);
        }
    } else if (msg.starts_with("syntax error - ")) {
        // 15 is the length of "syntax error - ".
        detail = msg.substr(15);
    }
    if (detail.find("; expected end of input") != std::string_view::npos)
        return "trailing characters";
    if (detail.starts_with("unexpected end of input"))
        return "EOF while parsing " + std::string(article_for(context));
    if (detail.starts_with("invalid string: missing closing quote"))
        return "EOF while parsing a string";
    // A detail of the form "X; last read: Y" keeps only X.
    if (auto p = detail.find("; last read: "); p != std::string_view::npos)
        return std::string(detail.substr(0, p));  // the lexer's own description
    return std::string(detail);
}

// Hands the text to nlohmann's lexer and notes the last character it took, so that an error
// can say where reading stopped without the lexer's help.
struct TrackingIterator {
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    const char* p = nullptr;
    Reader* r = nullptr;

    // Each character the lexer reads is recorded as the reader's last position, which fail copies
    // as the error position.
    reference operator*() const {
        r->last = p;
        return *p;
    }
    TrackingIterator& operator++() {
        ++p;
        return *this;
    }
    TrackingIterator operator++(int) {
        auto old = *this;
        ++p;
        return old;
    }
    // Only an equal comparison sets at_end, and the lexer makes that comparison only against the
    // end iterator.
    bool operator==(const TrackingIterator& o) const {
        if (p != o.p) return false;
        r->at_end = true;  // the lexer looked past the last character
        return true;
    }
};

}  // namespace

std::string struct_expected(std::string_view name) { return "struct " + std::string(name); }

// Only the first failure is recorded. Every call still returns false so that a callback can return
// fail(...) directly and stop the parse.
bool Reader::fail(std::string message) {
    if (!failed_) {
        failed_ = true;
        message_ = std::move(message);
        fail_at_ = last;
    }
    return false;
}

bool Reader::invalid_type(const Scalar& found, std::string_view expected) {
    return fail("invalid type: " + found_text(found) + ", expected " + std::string(expected));
}

bool Reader::invalid_container(bool object, std::string_view expected) {
    return fail(std::string("invalid type: ") + (object ? "map" : "sequence") + ", expected " +
                std::string(expected));
}

bool Reader::invalid_value(const Scalar& found, std::string_view expected) {
    return fail("invalid value: " + found_text(found) + ", expected " + std::string(expected));
}

bool Reader::missing_field(std::string_view name) {
    return fail("missing field `" + std::string(name) + "`");
}

bool Reader::duplicate_field(std::string_view name) {
    return fail("duplicate field `" + std::string(name) + "`");
}

// With three or more names the list is comma-separated: "unknown field `x`, expected one of `a`,
// `b`, `c`".
bool Reader::unknown_field(std::string_view name, std::span<const std::string_view> expected) {
    std::string m = "unknown field `" + std::string(name) + "`, ";
    auto quoted = [](std::string_view n) { return "`" + std::string(n) + "`"; };
    if (expected.empty()) {
        m += "there are no fields";
    } else if (expected.size() == 1) {
        m += "expected " + quoted(expected[0]);
    } else if (expected.size() == 2) {
        m += "expected " + quoted(expected[0]) + " or " + quoted(expected[1]);
    } else {
        m += "expected one of ";
        for (std::size_t i = 0; i < expected.size(); ++i) {
            if (i) m += ", ";
            m += quoted(expected[i]);
        }
    }
    return fail(std::move(m));
}

bool Reader::invalid_length(std::size_t length, std::string_view expected) {
    return fail("invalid length " + std::to_string(length) + ", expected " + std::string(expected));
}

// The SAX handler: routes every event to the innermost open frame, or swallows it while a
// value is being skipped.
class Handler {
public:
    explicit Handler(Reader& r) : r_(r) {}

    // Each scalar event wraps its value in a Scalar for the innermost frame. While skip_depth_ is
    // nonzero, the event is accepted and dropped.
    bool null() {
        if (r_.skip_depth_) return true;
        Scalar s{Scalar::Kind::Null, {}};
        return top().value(r_, s);
    }
    bool boolean(bool v) {
        if (r_.skip_depth_) return true;
        Scalar s{Scalar::Kind::Bool, {}};
        s.b = v;
        return top().value(r_, s);
    }
    bool number_integer(std::int64_t v) {
        if (r_.skip_depth_) return true;
        Scalar s{Scalar::Kind::Int, {}};
        s.i = v;
        return number_done(top().value(r_, s));
    }
    bool number_unsigned(std::uint64_t v) {
        if (r_.skip_depth_) return true;
        Scalar s{Scalar::Kind::Uint, {}};
        s.u = v;
        return number_done(top().value(r_, s));
    }
    bool number_float(double v, const std::string&) {
        if (r_.skip_depth_) return true;
        Scalar s{Scalar::Kind::Float, {}};
        s.d = v;
        return number_done(top().value(r_, s));
    }
    bool string(std::string& v) {
        if (r_.skip_depth_) return true;
        Scalar s{Scalar::Kind::String, {}};
        // str points at the parser's own string, so it is only usable during the call.
        // scalar_to_json moves out of it.
        s.str = &v;
        return top().value(r_, s);
    }
    bool binary(nlohmann::json::binary_t&) { return true; }  // not produced by JSON text
    bool start_object(std::size_t) { return start(true); }
    bool key(std::string& k) { return r_.skip_depth_ || top().key(r_, k); }
    bool end_object() { return end(); }
    bool start_array(std::size_t) { return start(false); }
    bool end_array() { return end(); }
    // The lexer's message is stored before returning false, so it wins over run's generic "invalid
    // JSON".
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        r_.fail(reword_syntax_error(ex.what()));
        // 406: a number too large for a double, refused after its lookahead was read
        return ex.id == 406 ? number_done(false) : false;
    }

private:
    Frame& top() { return *r_.frames_.back(); }
    // While skipping, a nested container only deepens the skip so that its matching end undoes it.
    // No frame is pushed.
    bool start(bool object) {
        if (r_.skip_depth_) {
            ++r_.skip_depth_;
            return true;
        }
        return top().begin(r_, object);
    }
    bool end() {
        if (r_.skip_depth_) {
            --r_.skip_depth_;
            return true;
        }
        // The frame is popped even when its end fails. The parse stops anyway, because false is
        // returned.
        bool ok = top().end(r_);
        r_.frames_.pop_back();
        return ok;
    }
    // The lexer reads one character past a number (unless the text ends there); an error
    // about the number points at its last digit.
    bool number_done(bool ok) {
        // Traced on "[300]" read into a frame that refuses 300: the lexer has already read ']'
        // when the value arrives, so fail stores ']'. Stepping back one character points at the
        // last '0'. When the text ends right after the number, nothing was read past it and the
        // position stays.
        if (!ok && !r_.at_end && r_.fail_at_) --r_.fail_at_;
        return ok;
    }

    Reader& r_;
};

std::optional<Error> run(std::string_view text, std::unique_ptr<Frame> root) {
    Reader r;
    // Eight frames cover shallow nesting without the vector reallocating.
    r.frames_.reserve(8);
    r.frames_.push_back(std::move(root));
    Handler handler(r);
    bool ok = false;
    try {
        const char* begin = text.data();
        const char* end = begin + text.size();
        ok = nlohmann::json::sax_parse(TrackingIterator{begin, &r}, TrackingIterator{end, &r},
                                       &handler);
    } catch (const std::bad_alloc&) {
        r.fail("out of memory");
    } catch (const std::exception& e) {
        r.fail(e.what());
    }
    if (ok) return std::nullopt;
    // This line only sets a message when nothing failed with a reason, for example when a frame
    // rejected an event without calling fail.
    r.fail("invalid JSON");  // keeps the first message if there is one

    // The line of the last character consumed and its 1-based column;
    // a consumed line break starts the next line at column 0.
    Error err{std::move(r.message_), 1, 0};
    if (r.fail_at_ && !text.empty()) {
        std::string_view consumed = text.substr(0, r.fail_at_ - text.data() + 1);
        std::size_t line_start = 0;
        for (std::size_t i = 0; i < consumed.size(); ++i) {
            if (consumed[i] == '\n') {
                ++err.line;
                line_start = i + 1;
            }
        }
        err.column = consumed.size() - line_start;
    }
    return err;
}

// ---- free-form values ---------------------------------------------------------------------

namespace {
// Converts a scalar to a JSON value. A string is moved out, which leaves the event's string empty
// or unspecified.
nlohmann::json scalar_to_json(Scalar& s) {
    switch (s.kind) {
        case Scalar::Kind::Null:
            return nullptr;
        case Scalar::Kind::Bool:
            return s.b;
        case Scalar::Kind::Int:
            return s.i;
        case Scalar::Kind::Uint:
            return s.u;
        case Scalar::Kind::Float:
            return s.d;
        case Scalar::Kind::String:
            return std::move(*s.str);
    }
    return nullptr;
}
}  // namespace

// In an object, the slot is the member named by the preceding key event, created as null if
// absent. In an array, a null is appended and its reference returned.
nlohmann::json& JsonFrame::slot() {
    if (target_.is_object()) return target_[key_];
    target_.push_back(nullptr);
    return target_.back();
}

// A repeated key in a free-form object fails instead of overwriting the earlier value.
bool JsonFrame::key(Reader& r, std::string& k) {
    if (target_.contains(k)) return r.duplicate_field(k);
    key_ = std::move(k);
    return true;
}

bool JsonFrame::value(Reader&, Scalar& s) {
    slot() = scalar_to_json(s);
    return true;
}

// The nested object or array is stored in the slot, and Codec::begin pushes a new JsonFrame built
// on it.
bool JsonFrame::begin(Reader& r, bool object) {
    return Codec<nlohmann::json>::begin(r, slot(), object);
}

bool Codec<nlohmann::json>::scalar(Reader&, nlohmann::json& out, Scalar& s) {
    out = scalar_to_json(s);
    return true;
}

// Whatever out held is replaced by an empty object or array before its members arrive.
bool Codec<nlohmann::json>::begin(Reader& r, nlohmann::json& out, bool object) {
    out = object ? nlohmann::json::object() : nlohmann::json::array();
    r.push(std::make_unique<JsonFrame>(out));
    return true;
}

// ---- writing ------------------------------------------------------------------------------

// nlohmann's dump gives exactly the form the pages expect: quote and backslash escaped, the
// short escapes \b \t \n \f \r, other controls as \u00xx in lowercase, everything else
// (non-ASCII included) unchanged; doubles in shortest round-trip form with ".0" for whole
// numbers, non-finite as null. Invalid UTF-8 (never produced by the reader) becomes U+FFFD
// instead of throwing.
void write_raw(std::string& out, const nlohmann::json& j) {
    // An indent of -1 means no newlines or indentation, so each value is written on one line.
    out += j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Wrapping the text in a temporary json value gives strings the same escaping as every other
// dumped value.
void write_string(std::string& out, std::string_view s) { write_raw(out, nlohmann::json(s)); }

void write_double(std::string& out, double d) { write_raw(out, nlohmann::json(d)); }

// 24 characters hold any 64-bit integer: at most 20 digits, or 19 digits and a sign.
void write_unsigned(std::string& out, std::uint64_t v) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
}

void write_signed(std::string& out, std::int64_t v) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
}

}  // namespace detail
}  // namespace wovo::json
