#pragma once
// The one strict JSON record reader of the system, and its compact writer.
//
// Records are described at compile time by specialising json::Record<T>:
//
//   template <> struct json::Record<Point> {
//       static constexpr std::string_view name = "Point";
//       static constexpr bool deny_unknown_fields = false;  // optional, default false
//       static constexpr auto fields = std::make_tuple(
//           json::field("x", &Point::x),
//           json::field("y", &Point::y, json::with_default));  // may be absent
//   };
//
// The reader streams over nlohmann::json's SAX events: no document tree is built (except for
// fields of type nlohmann::json), so a byte array of millions of numbers goes straight into a
// std::vector<std::uint8_t>. Errors use short fixed wordings and carry the line and column of the
// last character consumed.
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "wovo/base/result.h"

namespace wovo::json {

struct Error {
    std::string message;
    std::size_t line = 0;    // 1-based
    std::size_t column = 0;  // 1-based column of the last character consumed (0: none on line)

    // "<message> at line L column C"
    std::string to_string() const;
    friend bool operator==(const Error&, const Error&) = default;
};

// ---- record descriptions ------------------------------------------------------------------

template <class T>
struct Record;  // specialise per record (see the top of this file)

struct WithDefault {};
// Marks a field that may be absent: it then keeps the value the record was initialised with.
inline constexpr WithDefault with_default{};

template <class C, class M>
struct Field {
    using value_type = M;
    std::string_view name;
    M C::*member;
    bool has_default = false;
};

template <class C, class M>
constexpr Field<C, M> field(std::string_view name, M C::*member) {
    return {name, member, false};
}
template <class C, class M>
constexpr Field<C, M> field(std::string_view name, M C::*member, WithDefault) {
    return {name, member, true};
}

template <class T>
concept Described = requires {
    Record<T>::name;
    Record<T>::fields;
};

// ---- machinery (used by the templates below; not for callers) -----------------------------

namespace detail {

// One scalar SAX event.
struct Scalar {
    enum class Kind : std::uint8_t { Null, Bool, Int, Uint, Float, String };
    Kind kind;
    union {
        bool b;
        std::int64_t i;
        std::uint64_t u;
        double d;
        std::string* str;
    };
};

class Reader;

// The handler of the events inside one open array or object.
class Frame {
public:
    virtual ~Frame() = default;
    // A scalar value inside this container.
    virtual bool value(Reader& r, Scalar& s) = 0;
    // A nested array or object opens inside this container. Must push exactly one frame, call
    // Reader::skip(), or fail.
    virtual bool begin(Reader& r, bool object) = 0;
    virtual bool key(Reader&, std::string&) { return true; }
    virtual bool end(Reader&) { return true; }
};

// State shared by the SAX handler and the frames; its error helpers return false.
class Reader {
public:
    void push(std::unique_ptr<Frame> frame) { frames_.push_back(std::move(frame)); }
    // Skip the container that is opening now, with everything inside it.
    void skip() { skip_depth_ = 1; }

    bool fail(std::string message);
    bool invalid_type(const Scalar& found, std::string_view expected);
    bool invalid_container(bool object, std::string_view expected);
    bool invalid_value(const Scalar& found, std::string_view expected);
    bool missing_field(std::string_view name);
    bool duplicate_field(std::string_view name);
    bool unknown_field(std::string_view name, std::span<const std::string_view> expected);
    bool invalid_length(std::size_t length, std::string_view expected);

    // Where reading stands: the last character handed to the lexer (maintained by the input).
    const char* last = nullptr;
    bool at_end = false;

private:
    friend class Handler;
    friend std::optional<Error> run(std::string_view, std::unique_ptr<Frame>);
    std::vector<std::unique_ptr<Frame>> frames_;
    std::size_t skip_depth_ = 0;
    std::string message_;
    const char* fail_at_ = nullptr;
    bool failed_ = false;
};

// Parses the whole text, feeding the events to `root` (which receives exactly one value).
std::optional<Error> run(std::string_view text, std::unique_ptr<Frame> root);

std::string struct_expected(std::string_view name);
void write_string(std::string& out, std::string_view s);
void write_double(std::string& out, double d);
void write_raw(std::string& out, const nlohmann::json& j);
void write_unsigned(std::string& out, std::uint64_t v);
void write_signed(std::string& out, std::int64_t v);

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
struct Codec;  // per value type: scalar(), begin(), write()

template <>
struct Codec<std::string> {
    static bool scalar(Reader& r, std::string& out, Scalar& s) {
        if (s.kind != Scalar::Kind::String) return r.invalid_type(s, "a string");
        out = std::move(*s.str);
        return true;
    }
    static bool begin(Reader& r, std::string&, bool object) {
        return r.invalid_container(object, "a string");
    }
    static void write(std::string& out, const std::string& v) { write_string(out, v); }
};

template <>
struct Codec<bool> {
    static bool scalar(Reader& r, bool& out, Scalar& s) {
        if (s.kind != Scalar::Kind::Bool) return r.invalid_type(s, "a boolean");
        out = s.b;
        return true;
    }
    static bool begin(Reader& r, bool&, bool object) {
        return r.invalid_container(object, "a boolean");
    }
    static void write(std::string& out, bool v) { out += v ? "true" : "false"; }
};

template <>
struct Codec<double> {
    static bool scalar(Reader& r, double& out, Scalar& s) {
        switch (s.kind) {
            case Scalar::Kind::Float:
                out = s.d;
                return true;
            case Scalar::Kind::Uint:
                out = static_cast<double>(s.u);
                return true;
            case Scalar::Kind::Int:
                out = static_cast<double>(s.i);
                return true;
            default:
                return r.invalid_type(s, "f64");
        }
    }
    static bool begin(Reader& r, double&, bool object) {
        return r.invalid_container(object, "f64");
    }
    static void write(std::string& out, double v) { write_double(out, v); }
};

template <class T>
constexpr std::string_view integer_name() {
    constexpr bool s = std::is_signed_v<T>;
    switch (sizeof(T)) {
        case 1:
            return s ? "i8" : "u8";
        case 2:
            return s ? "i16" : "u16";
        case 4:
            return s ? "i32" : "u32";
        default:
            return s ? "i64" : "u64";
    }
}

template <class T>
requires(std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>) struct Codec<T> {
    static bool scalar(Reader& r, T& out, Scalar& s) {
        constexpr auto name = integer_name<T>();
        switch (s.kind) {
            case Scalar::Kind::Uint:
                if (s.u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                    return r.invalid_value(s, name);
                out = static_cast<T>(s.u);
                return true;
            case Scalar::Kind::Int:  // only negative numbers arrive as Int
                if constexpr (std::is_unsigned_v<T>) {
                    return r.invalid_value(s, name);
                } else {
                    if (s.i < static_cast<std::int64_t>(std::numeric_limits<T>::min()))
                        return r.invalid_value(s, name);
                    out = static_cast<T>(s.i);
                    return true;
                }
            default:
                return r.invalid_type(s, name);
        }
    }
    static bool begin(Reader& r, T&, bool object) {
        return r.invalid_container(object, integer_name<T>());
    }
    static void write(std::string& out, T v) {
        if constexpr (std::is_unsigned_v<T>)
            write_unsigned(out, v);
        else
            write_signed(out, v);
    }
};

template <class E>
struct Codec<std::optional<E>> {
    static bool scalar(Reader& r, std::optional<E>& out, Scalar& s) {
        if (s.kind == Scalar::Kind::Null) {
            out.reset();
            return true;
        }
        out.emplace();
        return Codec<E>::scalar(r, *out, s);
    }
    static bool begin(Reader& r, std::optional<E>& out, bool object) {
        out.emplace();
        return Codec<E>::begin(r, *out, object);
    }
    static void write(std::string& out, const std::optional<E>& v) {
        if (v)
            Codec<E>::write(out, *v);
        else
            out += "null";
    }
};

template <class E>
class VectorFrame final : public Frame {
public:
    explicit VectorFrame(std::vector<E>& v) : v_(v) {}
    bool value(Reader& r, Scalar& s) override {
        E e{};
        if (!Codec<E>::scalar(r, e, s)) return false;
        v_.push_back(std::move(e));
        return true;
    }
    bool begin(Reader& r, bool object) override {
        // The element stays in place until its own frame has closed: nothing else is appended
        // to this vector meanwhile.
        return Codec<E>::begin(r, v_.emplace_back(), object);
    }

private:
    std::vector<E>& v_;
};

template <class E>
struct Codec<std::vector<E>> {
    static_assert(!std::same_as<E, bool>, "std::vector<bool> is not supported");
    static bool scalar(Reader& r, std::vector<E>&, Scalar& s) {
        return r.invalid_type(s, "a sequence");
    }
    static bool begin(Reader& r, std::vector<E>& out, bool object) {
        if (object) return r.invalid_container(true, "a sequence");
        out.clear();
        r.push(std::make_unique<VectorFrame<E>>(out));
        return true;
    }
    static void write(std::string& out, const std::vector<E>& v) {
        out += '[';
        bool first = true;
        for (const auto& e : v) {
            if (!first) out += ',';
            first = false;
            Codec<E>::write(out, e);
        }
        out += ']';
    }
};

template <class V>
class MapFrame final : public Frame {
public:
    explicit MapFrame(std::map<std::string, V>& m) : m_(m) {}
    bool key(Reader& r, std::string& k) override {
        auto [it, inserted] = m_.try_emplace(std::move(k));
        if (!inserted) return r.duplicate_field(it->first);
        current_ = &it->second;
        return true;
    }
    bool value(Reader& r, Scalar& s) override { return Codec<V>::scalar(r, *current_, s); }
    bool begin(Reader& r, bool object) override { return Codec<V>::begin(r, *current_, object); }

private:
    std::map<std::string, V>& m_;
    V* current_ = nullptr;
};

template <class V>
struct Codec<std::map<std::string, V>> {
    static bool scalar(Reader& r, std::map<std::string, V>&, Scalar& s) {
        return r.invalid_type(s, "a map");
    }
    static bool begin(Reader& r, std::map<std::string, V>& out, bool object) {
        if (!object) return r.invalid_container(false, "a map");
        out.clear();
        r.push(std::make_unique<MapFrame<V>>(out));
        return true;
    }
    static void write(std::string& out, const std::map<std::string, V>& m) {
        out += '{';
        bool first = true;
        for (const auto& [k, v] : m) {
            if (!first) out += ',';
            first = false;
            write_string(out, k);
            out += ':';
            Codec<V>::write(out, v);
        }
        out += '}';
    }
};

// Free-form values build a small tree; meant for small settings only.
class JsonFrame final : public Frame {
public:
    explicit JsonFrame(nlohmann::json& target) : target_(target) {}
    bool key(Reader& r, std::string& k) override;
    bool value(Reader& r, Scalar& s) override;
    bool begin(Reader& r, bool object) override;

private:
    nlohmann::json& slot();
    nlohmann::json& target_;
    std::string key_;
};

template <>
struct Codec<nlohmann::json> {
    static bool scalar(Reader& r, nlohmann::json& out, Scalar& s);
    static bool begin(Reader& r, nlohmann::json& out, bool object);
    static void write(std::string& out, const nlohmann::json& v) { write_raw(out, v); }
};

template <class T>
using FieldsOf = std::remove_cvref_t<decltype(Record<T>::fields)>;
template <class T, std::size_t I>
using FieldType = typename std::tuple_element_t<I, FieldsOf<T>>::value_type;

template <class T, std::size_t I>
bool field_scalar(Reader& r, T& obj, Scalar& s) {
    return Codec<FieldType<T, I>>::scalar(r, obj.*(std::get<I>(Record<T>::fields).member), s);
}
template <class T, std::size_t I>
bool field_begin(Reader& r, T& obj, bool object) {
    return Codec<FieldType<T, I>>::begin(r, obj.*(std::get<I>(Record<T>::fields).member), object);
}
template <class T>
using ScalarFn = bool (*)(Reader&, T&, Scalar&);
template <class T>
using BeginFn = bool (*)(Reader&, T&, bool);

template <class T, std::size_t... I>
constexpr auto field_names(std::index_sequence<I...>) {
    return std::array<std::string_view, sizeof...(I)>{std::get<I>(Record<T>::fields).name...};
}
template <class T, std::size_t... I>
constexpr auto required_fields(std::index_sequence<I...>) {
    return std::array<bool, sizeof...(I)>{
        (!std::get<I>(Record<T>::fields).has_default && !is_optional<FieldType<T, I>>::value)...};
}
template <class T, std::size_t... I>
constexpr auto field_scalar_fns(std::index_sequence<I...>) {
    return std::array<ScalarFn<T>, sizeof...(I)>{&field_scalar<T, I>...};
}
template <class T, std::size_t... I>
constexpr auto field_begin_fns(std::index_sequence<I...>) {
    return std::array<BeginFn<T>, sizeof...(I)>{&field_begin<T, I>...};
}

// Compile-time tables for one record type.
template <class T>
struct RecordOps {
    using R = Record<T>;
    static constexpr std::size_t N = std::tuple_size_v<FieldsOf<T>>;
    using Seq = std::make_index_sequence<N>;

    static constexpr bool deny_unknown = [] {
        if constexpr (requires { R::deny_unknown_fields; })
            return static_cast<bool>(R::deny_unknown_fields);
        else
            return false;
    }();

    static constexpr std::array<std::string_view, N> names = field_names<T>(Seq{});
    // A field may be left out when it has a default or is a std::optional.
    static constexpr std::array<bool, N> required = required_fields<T>(Seq{});
    static constexpr std::array<ScalarFn<T>, N> scalar_fns = field_scalar_fns<T>(Seq{});
    static constexpr std::array<BeginFn<T>, N> begin_fns = field_begin_fns<T>(Seq{});

    static int find(std::string_view key) {
        for (std::size_t i = 0; i < N; ++i)
            if (names[i] == key) return static_cast<int>(i);
        return -1;
    }
    static std::string expected() { return struct_expected(R::name); }
};

template <class T>
class RecordFrame final : public Frame {
    using Ops = RecordOps<T>;

public:
    explicit RecordFrame(T& obj) : obj_(obj) {}
    bool key(Reader& r, std::string& k) override {
        current_ = Ops::find(k);
        if (current_ < 0) {
            if constexpr (Ops::deny_unknown) return r.unknown_field(k, Ops::names);
            return true;
        }
        if (seen_[current_]) return r.duplicate_field(Ops::names[current_]);
        seen_[current_] = true;
        return true;
    }
    bool value(Reader& r, Scalar& s) override {
        return current_ < 0 || Ops::scalar_fns[current_](r, obj_, s);
    }
    bool begin(Reader& r, bool object) override {
        if (current_ < 0) {
            r.skip();
            return true;
        }
        return Ops::begin_fns[current_](r, obj_, object);
    }
    bool end(Reader& r) override {
        for (std::size_t i = 0; i < Ops::N; ++i)
            if (Ops::required[i] && !seen_[i]) return r.missing_field(Ops::names[i]);
        return true;
    }

private:
    T& obj_;
    int current_ = -1;
    std::array<bool, Ops::N> seen_{};
};

// A record given as an array of its field values in declaration order.
template <class T>
class RecordArrayFrame final : public Frame {
    using Ops = RecordOps<T>;

public:
    explicit RecordArrayFrame(T& obj) : obj_(obj) {}
    bool value(Reader& r, Scalar& s) override {
        std::size_t i = count_++;
        return i >= Ops::N || Ops::scalar_fns[i](r, obj_, s);
    }
    bool begin(Reader& r, bool object) override {
        std::size_t i = count_++;
        if (i >= Ops::N) {  // only counted, for the error at the end
            r.skip();
            return true;
        }
        return Ops::begin_fns[i](r, obj_, object);
    }
    bool end(Reader& r) override {
        if (count_ > Ops::N) return r.invalid_length(count_, "fewer elements in array");
        for (std::size_t i = count_; i < Ops::N; ++i)
            if (Ops::required[i])
                return r.invalid_length(
                    count_, Ops::expected() + " with " + std::to_string(Ops::N) + " elements");
        return true;
    }

private:
    T& obj_;
    std::size_t count_ = 0;
};

template <class T, std::size_t... I>
void write_fields(std::string& out, const T& v, std::index_sequence<I...>) {
    ((out += (I == 0 ? "" : ","), write_string(out, RecordOps<T>::names[I]), out += ':',
      Codec<FieldType<T, I>>::write(out, v.*(std::get<I>(Record<T>::fields).member))),
     ...);
}

template <Described T>
struct Codec<T> {
    static bool scalar(Reader& r, T&, Scalar& s) {
        return r.invalid_type(s, RecordOps<T>::expected());
    }
    static bool begin(Reader& r, T& out, bool object) {
        if (object)
            r.push(std::make_unique<RecordFrame<T>>(out));
        else
            r.push(std::make_unique<RecordArrayFrame<T>>(out));
        return true;
    }
    static void write(std::string& out, const T& v) {
        out += '{';
        write_fields(out, v, typename RecordOps<T>::Seq{});
        out += '}';
    }
};

// Receives the document's single value.
template <class T>
class RootFrame final : public Frame {
public:
    explicit RootFrame(T& out) : out_(out) {}
    bool value(Reader& r, Scalar& s) override { return Codec<T>::scalar(r, out_, s); }
    bool begin(Reader& r, bool object) override { return Codec<T>::begin(r, out_, object); }

private:
    T& out_;
};

// The top-level object of read_member: decodes one member, skips the others.
template <class T>
class MemberFrame final : public Frame {
public:
    MemberFrame(std::optional<T>& out, std::string_view member) : out_(out), member_(member) {}
    bool key(Reader& r, std::string& k) override {
        selected_ = k == member_;
        if (selected_) {
            if (out_) return r.duplicate_field(member_);
            out_.emplace();
        }
        return true;
    }
    bool value(Reader& r, Scalar& s) override {
        return !selected_ || Codec<T>::scalar(r, *out_, s);
    }
    bool begin(Reader& r, bool object) override {
        if (!selected_) {
            r.skip();
            return true;
        }
        return Codec<T>::begin(r, *out_, object);
    }

private:
    std::optional<T>& out_;
    std::string_view member_;
    bool selected_ = false;
};

template <class T>
class MemberRootFrame final : public Frame {
public:
    MemberRootFrame(std::optional<T>& out, std::string_view member) : out_(out), member_(member) {}
    bool value(Reader& r, Scalar& s) override { return r.invalid_type(s, "a map"); }
    bool begin(Reader& r, bool object) override {
        if (!object) return r.invalid_container(false, "a map");
        r.push(std::make_unique<MemberFrame<T>>(out_, member_));
        return true;
    }

private:
    std::optional<T>& out_;
    std::string_view member_;
};

}  // namespace detail

// ---- API -----------------------------------------------------------------------------------

// Reads the whole text as one T; anything but whitespace after the value is an error.
template <class T>
Result<T, Error> read(std::string_view text) {
    T value{};
    if (auto err = detail::run(text, std::make_unique<detail::RootFrame<T>>(value)))
        return Err{std::move(*err)};
    return value;
}

// Reads the value of the member `member` of the top-level object into T, skipping the other
// members without building them. nullopt: the object has no such member. The whole text must
// still be valid JSON and its top-level value an object.
template <class T>
Result<std::optional<T>, Error> read_member(std::string_view object_text, std::string_view member) {
    std::optional<T> value;
    if (auto err =
            detail::run(object_text, std::make_unique<detail::MemberRootFrame<T>>(value, member)))
        return Err{std::move(*err)};
    return value;
}

// Compact JSON (no blanks), record keys in declaration order.
template <class T>
std::string write_compact(const T& value) {
    std::string out;
    detail::Codec<T>::write(out, value);
    return out;
}

}  // namespace wovo::json
