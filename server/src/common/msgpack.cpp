#include "server/src/common/msgpack.h"

#include <bit>
#include <cmath>

#include "server/src/common/number_kind.h"
#include "server/src/common/wire_values.h"

namespace tavri::server::protocol {

namespace {

class MsgPackReader {
public:
    explicit MsgPackReader(std::string_view b) : b_(b) {}

    std::expected<base::Document, std::string> value() {
        if (pos_ >= b_.size()) return std::unexpected(std::string("IO error while reading marker: failed to fill whole buffer"));
        unsigned char m = byte(pos_++);
        if (m <= 0x7f) return base::Document::unsigned_integer(m);
        if (m >= 0xe0) return base::Document::integer(static_cast<int8_t>(m));
        if ((m & 0xf0) == 0x80) return map(m & 0x0f);
        if ((m & 0xf0) == 0x90) return array(m & 0x0f);
        if ((m & 0xe0) == 0xa0) return str(m & 0x1f);
        switch (m) {
            case 0xc0: return base::Document();
            case 0xc1: return std::unexpected(std::string("wrong msgpack marker Reserved"));
            case 0xc2: return base::Document(false);
            case 0xc3: return base::Document(true);
            case 0xc4: case 0xc5: case 0xc6: {
                auto n = len(m == 0xc4 ? 1 : m == 0xc5 ? 2 : 4);
                if (!n) return std::unexpected(n.error());
                return std::unexpected(std::string("invalid type: byte array, expected any valid JSON value"));
            }
            case 0xc7: case 0xc8: case 0xc9: case 0xd4: case 0xd5: case 0xd6: case 0xd7: case 0xd8:
                return std::unexpected(std::string("invalid type: newtype struct, expected any valid JSON value"));
            case 0xca: {
                auto v = data(4);
                if (!v) return std::unexpected(v.error());
                return float_doc(static_cast<double>(std::bit_cast<float>(static_cast<uint32_t>(*v))));
            }
            case 0xcb: {
                auto v = data(8);
                if (!v) return std::unexpected(v.error());
                return float_doc(std::bit_cast<double>(*v));
            }
            case 0xcc: case 0xcd: case 0xce: case 0xcf: {
                int w = 1 << (m - 0xcc);
                auto v = data(w);
                if (!v) return std::unexpected(v.error());
                return base::Document::unsigned_integer(*v);
            }
            case 0xd0: case 0xd1: case 0xd2: case 0xd3: {
                int w = 1 << (m - 0xd0);
                auto v = data(w);
                if (!v) return std::unexpected(v.error());
                int64_t s;
                switch (w) {
                    case 1: s = static_cast<int8_t>(*v); break;
                    case 2: s = static_cast<int16_t>(*v); break;
                    case 4: s = static_cast<int32_t>(*v); break;
                    default: s = static_cast<int64_t>(*v); break;
                }
                if (s >= 0) return base::Document::unsigned_integer(static_cast<uint64_t>(s));
                return base::Document::integer(s);
            }
            case 0xd9: case 0xda: case 0xdb: {
                auto n = len(m == 0xd9 ? 1 : m == 0xda ? 2 : 4);
                if (!n) return std::unexpected(n.error());
                return str(*n);
            }
            case 0xdc: case 0xdd: {
                auto n = len(m == 0xdc ? 2 : 4);
                if (!n) return std::unexpected(n.error());
                return array(*n);
            }
            case 0xde: case 0xdf: {
                auto n = len(m == 0xde ? 2 : 4);
                if (!n) return std::unexpected(n.error());
                return map(*n);
            }
        }
        return std::unexpected(std::string("wrong msgpack marker Reserved"));
    }

private:
    unsigned char byte(size_t i) const { return static_cast<unsigned char>(b_[i]); }

    std::expected<uint64_t, std::string> data(int w) {
        if (b_.size() - pos_ < static_cast<size_t>(w))
            return std::unexpected(std::string("IO error while reading data: failed to fill whole buffer"));
        uint64_t v = wire::get_be(reinterpret_cast<const unsigned char*>(b_.data()) + pos_, w);
        pos_ += static_cast<size_t>(w);
        return v;
    }
    std::expected<uint64_t, std::string> len(int w) { return data(w); }

    static base::Document float_doc(double v) {
        if (!std::isfinite(v)) return base::Document();
        return base::Document::number_from_text(wire::format_f64(v));
    }

    std::expected<base::Document, std::string> str(uint64_t n) {
        if (b_.size() - pos_ < n)
            return std::unexpected(std::string("IO error while reading data: failed to fill whole buffer"));
        std::string_view s = b_.substr(pos_, n);
        pos_ += n;
        if (auto err = wire::utf8_error(s)) return std::unexpected("string found to be invalid utf8: " + *err);
        return base::Document(std::string(s));
    }

    bool enter() { return --budget_ > 0; }
    void leave() { ++budget_; }

    std::expected<base::Document, std::string> array(uint64_t n) {
        if (!enter()) return std::unexpected(std::string("depth limit exceeded"));
        base::Array arr;
        arr.reserve(std::min<uint64_t>(n, b_.size() - pos_));
        for (uint64_t i = 0; i < n; ++i) {
            auto e = value();
            if (!e) return std::unexpected(std::move(e.error()));
            arr.push_back(std::move(*e));
        }
        leave();
        return base::Document(std::move(arr));
    }

    // serde's description of a non-string map key.
    std::string key_kind(const base::Document& k, unsigned char marker) {
        using T = base::Document::Type;
        switch (k.type()) {
            case T::Null: return "unit value";
            case T::Bool: return std::string("boolean `") + (k.as_bool() ? "true" : "false") + "`";
            case T::Number:
                if (k.is_integer_literal()) return "integer `" + std::string(k.number_text()) + "`";
                return "floating point `" + std::string(k.number_text()) + "`";
            case T::Array: return "sequence";
            case T::Object: return "map";
            default: break;
        }
        (void)marker;
        return "string";
    }

    std::expected<base::Document, std::string> map(uint64_t n) {
        if (!enter()) return std::unexpected(std::string("depth limit exceeded"));
        base::Object obj;
        obj.reserve(std::min<uint64_t>(n, (b_.size() - pos_) / 2));
        for (uint64_t i = 0; i < n; ++i) {
            if (pos_ >= b_.size())
                return std::unexpected(std::string("IO error while reading marker: failed to fill whole buffer"));
            unsigned char km = byte(pos_);
            bool is_str = (km & 0xe0) == 0xa0 || km == 0xd9 || km == 0xda || km == 0xdb;
            if (!is_str) {
                if (km == 0xc4 || km == 0xc5 || km == 0xc6)
                    return std::unexpected(std::string("invalid type: byte array, expected a string key"));
                if ((km >= 0xc7 && km <= 0xc9) || (km >= 0xd4 && km <= 0xd8))
                    return std::unexpected(std::string("invalid type: newtype struct, expected a string key"));
                auto k = value();
                if (!k) return std::unexpected(std::move(k.error()));
                return std::unexpected("invalid type: " + key_kind(*k, km) + ", expected a string key");
            }
            auto k = value();
            if (!k) return std::unexpected(std::move(k.error()));
            auto v = value();
            if (!v) return std::unexpected(std::move(v.error()));
            obj.push_back_unchecked(std::move(k->as_string()), std::move(*v));
        }
        obj.resolve_repeated_keys();
        leave();
        return base::Document(std::move(obj));
    }

    std::string_view b_;
    size_t pos_ = 0;
    int budget_ = kMsgPackDepthBudget;
};

}  // namespace

std::expected<base::Document, std::string> decode_msgpack(std::string_view body) {
    MsgPackReader r(body);
    return r.value();
}

void encode_msgpack_string(std::string& out, std::string_view s) {
    size_t n = s.size();
    if (n < 32) out.push_back(static_cast<char>(0xa0 | n));
    else if (n < 256) { out.push_back(static_cast<char>(0xd9)); wire::put_be(out, n, 1); }
    else if (n < 65536) { out.push_back(static_cast<char>(0xda)); wire::put_be(out, n, 2); }
    else { out.push_back(static_cast<char>(0xdb)); wire::put_be(out, n, 4); }
    out.append(s);
}

namespace {

void msgpack_number(std::string& out, std::string_view text) {
    NumberKind k = classify_number(text);
    auto unsigned_form = [&](uint64_t v) {
        if (v <= 127) out.push_back(static_cast<char>(v));
        else if (v <= 0xff) { out.push_back(static_cast<char>(0xcc)); wire::put_be(out, v, 1); }
        else if (v <= 0xffff) { out.push_back(static_cast<char>(0xcd)); wire::put_be(out, v, 2); }
        else if (v <= 0xffffffffULL) { out.push_back(static_cast<char>(0xce)); wire::put_be(out, v, 4); }
        else { out.push_back(static_cast<char>(0xcf)); wire::put_be(out, v, 8); }
    };
    switch (k.kind) {
        case NumberKind::Signed: {
            int64_t v = k.i;
            if (v >= 0) unsigned_form(static_cast<uint64_t>(v));
            else if (v >= -32) out.push_back(static_cast<char>(static_cast<int8_t>(v)));
            else if (v >= -128) { out.push_back(static_cast<char>(0xd0)); wire::put_be(out, static_cast<uint64_t>(v), 1); }
            else if (v >= -32768) { out.push_back(static_cast<char>(0xd1)); wire::put_be(out, static_cast<uint64_t>(v), 2); }
            else if (v >= INT32_MIN) { out.push_back(static_cast<char>(0xd2)); wire::put_be(out, static_cast<uint64_t>(v), 4); }
            else { out.push_back(static_cast<char>(0xd3)); wire::put_be(out, static_cast<uint64_t>(v), 8); }
            return;
        }
        case NumberKind::Unsigned: unsigned_form(k.u); return;
        case NumberKind::Float:
            out.push_back(static_cast<char>(0xcb));
            wire::put_be(out, std::bit_cast<uint64_t>(k.f), 8);
            return;
        case NumberKind::OutOfRange: out.push_back(static_cast<char>(0xc0)); return;
    }
}

void container_header(std::string& out, size_t n, unsigned char fix, unsigned char m16, unsigned char m32) {
    if (n < 16) out.push_back(static_cast<char>(fix | n));
    else if (n < 65536) { out.push_back(static_cast<char>(m16)); wire::put_be(out, n, 2); }
    else { out.push_back(static_cast<char>(m32)); wire::put_be(out, n, 4); }
}

}  // namespace

void encode_msgpack_value(std::string& out, const base::Document& v) {
    using T = base::Document::Type;
    switch (v.type()) {
        case T::Null: out.push_back(static_cast<char>(0xc0)); return;
        case T::Bool: out.push_back(static_cast<char>(v.as_bool() ? 0xc3 : 0xc2)); return;
        case T::Number: msgpack_number(out, v.number_text()); return;
        case T::String: encode_msgpack_string(out, v.as_string()); return;
        case T::Array:
            container_header(out, v.as_array().size(), 0x90, 0xdc, 0xdd);
            for (const auto& e : v.as_array()) encode_msgpack_value(out, e);
            return;
        case T::Object:
            container_header(out, v.as_object().size(), 0x80, 0xde, 0xdf);
            for (const auto& [k, e] : v.as_object()) {
                encode_msgpack_string(out, k);
                encode_msgpack_value(out, e);
            }
            return;
    }
}

}  // namespace tavri::server::protocol
