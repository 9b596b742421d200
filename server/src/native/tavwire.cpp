#include "server/src/native/tavwire.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "doc/wire/wire_tavwire.h"
#include "server/src/common/wire_values.h"

namespace tavri::server::tavwire {

namespace {

const unsigned char* at(std::string_view b, size_t pos) { return reinterpret_cast<const unsigned char*>(b.data()) + pos; }

base::Document float_doc(double v) {
    if (!std::isfinite(v)) return base::Document();
    return base::Document::number_from_text(wire::format_f64(v));
}

}  // namespace

void encode_number_text(std::string& out, std::string_view text) { ::tavri::tavwire::encode_number_text(out, text); }

void encode_value(std::string& out, const base::Document& v) { ::tavri::tavwire::encode_json_value(out, v); }

std::expected<base::Document, std::string> decode_value(std::string_view b, size_t& pos, int depth) {
    if (depth > kMaxDepth) return std::unexpected("value nested deeper than " + std::to_string(kMaxDepth) + " levels");
    if (pos >= b.size()) return std::unexpected(std::string("unexpected end of input"));
    size_t tag_pos = pos;
    unsigned char tag = *at(b, pos);
    ++pos;
    auto left = [&] { return b.size() - pos; };
    switch (tag) {
        case kNull: return base::Document();
        case kFalse: return base::Document(false);
        case kTrue: return base::Document(true);
        case kNegInt: {
            if (left() < 8) return std::unexpected(std::string("truncated int64"));
            int64_t v = static_cast<int64_t>(wire::get_le(at(b, pos), 8));
            pos += 8;
            return base::Document::integer(v);
        }
        case kUInt: {
            if (left() < 8) return std::unexpected(std::string("truncated uint64"));
            uint64_t v = wire::get_le(at(b, pos), 8);
            pos += 8;
            return base::Document::unsigned_integer(v);
        }
        case kFloat: {
            if (left() < 8) return std::unexpected(std::string("truncated float64"));
            double v = std::bit_cast<double>(wire::get_le(at(b, pos), 8));
            pos += 8;
            return float_doc(v);
        }
        case kString: {
            if (left() < 4) return std::unexpected(std::string("truncated string length"));
            uint32_t n = static_cast<uint32_t>(wire::get_le(at(b, pos), 4));
            pos += 4;
            if (left() < n) return std::unexpected(std::string("truncated string data"));
            std::string_view s = b.substr(pos, n);
            if (auto err = wire::utf8_error(s)) return std::unexpected("invalid utf8: " + *err);
            pos += n;
            return base::Document(std::string(s));
        }
        case kArray: {
            if (left() < 4) return std::unexpected(std::string("truncated array length"));
            uint32_t n = static_cast<uint32_t>(wire::get_le(at(b, pos), 4));
            pos += 4;
            base::Array arr;
            arr.reserve(std::min<size_t>(n, left()));
            for (uint32_t i = 0; i < n; ++i) {
                auto e = decode_value(b, pos, depth + 1);
                if (!e) return std::unexpected(std::move(e.error()));
                arr.push_back(std::move(*e));
            }
            return base::Document(std::move(arr));
        }
        case kObject: {
            if (left() < 4) return std::unexpected(std::string("truncated map length"));
            uint32_t n = static_cast<uint32_t>(wire::get_le(at(b, pos), 4));
            pos += 4;
            base::Object obj;
            obj.reserve(std::min<size_t>(n, left() / 4));
            for (uint32_t i = 0; i < n; ++i) {
                if (left() < 4) return std::unexpected(std::string("truncated map key length"));
                uint32_t k = static_cast<uint32_t>(wire::get_le(at(b, pos), 4));
                pos += 4;
                if (left() < k) return std::unexpected(std::string("truncated map key data"));
                std::string_view key = b.substr(pos, k);
                if (auto err = wire::utf8_error(key)) return std::unexpected("invalid utf8 key: " + *err);
                pos += k;
                auto e = decode_value(b, pos, depth + 1);
                if (!e) return std::unexpected(std::move(e.error()));
                obj.push_back_unchecked(std::string(key), std::move(*e));
            }
            obj.resolve_repeated_keys();
            return base::Document(std::move(obj));
        }
        default: {
            char hex[3];
            static const char* digits = "0123456789abcdef";
            hex[0] = digits[tag >> 4];
            hex[1] = digits[tag & 15];
            hex[2] = 0;
            return std::unexpected("unknown tag 0x" + std::string(hex) + " at position " + std::to_string(tag_pos));
        }
    }
}

}  // namespace tavri::server::tavwire
