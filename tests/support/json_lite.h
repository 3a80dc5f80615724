// Test support: a small strict JSON reader for the host tool's --json outputs (objects, arrays,
// strings with escapes, numbers, true, false, null). A text that is not exactly one JSON value
// (with white space around it) is refused.
#pragma once

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace jsonl {

// One parsed JSON value. kind tells which member holds the content, and the others keep their
// defaults. fields is a sorted map, so walking it gives key order, not the order of the text.
struct value {
    enum kind_t { null_v, bool_v, number_v, string_v, array_v, object_v } kind = null_v;
    bool b = false;
    double number = 0;
    std::string text;
    std::vector<value> items;
    std::map<std::string, value> fields;

    bool has(const std::string &key) const { return fields.count(key) != 0; }
    // A missing key yields a shared null value and inserts nothing, so lookups can be chained:
    // v["a"]["b"] on an empty object ends at none. Use has() to tell a missing key from an
    // explicit null.
    const value &operator[](const std::string &key) const
    {
        static const value none;
        auto it = fields.find(key);
        return it == fields.end() ? none : it->second;
    }
};

// Recursive descent over one cursor, at_, which the helpers advance as they accept text; after a
// refusal it stays near the offending byte, and parse() reports that position.
class reader {
public:
    explicit reader(const std::string &s) : s_(s) {}

    // True with *out when the whole text is one value; else false with *why.
    bool parse(value *out, std::string *why)
    {
        ws();
        // The comma operator skips trailing white space only after a value was read. For "1 2" the
        // cursor then stands at 2 while the size is 3, so the text is refused.
        if (!parse_value(out) || (ws(), at_ != s_.size())) {
            *why = "not JSON at byte " + std::to_string(at_) + ": " + s_.substr(at_, 40);
            return false;
        }
        return true;
    }

private:
    void ws()
    {
        while (at_ < s_.size() &&
               (s_[at_] == ' ' || s_[at_] == '\n' || s_[at_] == '\t' || s_[at_] == '\r')) {
            ++at_;
        }
    }
    // Moves the cursor only on a full match. What follows the word is left to the caller: in
    // "truex" the x is refused as neither a separator nor the end.
    bool eat(const char *word)
    {
        const std::string w = word;
        if (s_.compare(at_, w.size(), w) != 0) {
            return false;
        }
        at_ += w.size();
        return true;
    }
    // Appends to *out, so callers pass an empty string. Bytes from 0x80 up are copied unchanged.
    bool parse_string(std::string *out)
    {
        if (at_ >= s_.size() || s_[at_] != '"') {
            return false;
        }
        ++at_;
        while (at_ < s_.size() && s_[at_] != '"') {
            // Where plain char is signed, such bytes would be negative and fail the control
            // character test below.
            const unsigned char c = static_cast<unsigned char>(s_[at_]);
            if (c < 0x20) {
                return false;
            }
            if (c != '\\') {
                *out += static_cast<char>(c);
                ++at_;
                continue;
            }
            if (++at_ >= s_.size()) {
                return false;
            }
            const char e = s_[at_++];
            switch (e) {
                case '"':
                case '\\':
                case '/':
                    *out += e;
                    break;
                case 'n':
                    *out += '\n';
                    break;
                case 't':
                    *out += '\t';
                    break;
                case 'r':
                    *out += '\r';
                    break;
                case 'b':
                    *out += '\b';
                    break;
                case 'f':
                    *out += '\f';
                    break;
                case 'u': {
                    if (at_ + 4 > s_.size()) {
                        return false;
                    }
                    char *end = nullptr;
                    const std::string hex = s_.substr(at_, 4);
                    const long cp = strtol(hex.c_str(), &end, 16);
                    // All four characters must be consumed: "00g1" stops strtol after two and is
                    // refused.
                    if (end != hex.c_str() + 4) {
                        return false;
                    }
                    // Only codes below 0x80 are kept: 0041 gives A, while 00e9 gives a question
                    // mark.
                    at_ += 4;
                    *out += cp < 0x80 ? static_cast<char>(cp) : '?';
                    break;
                }
                default:
                    return false;
            }
        }
        if (at_ >= s_.size()) {
            return false;
        }
        ++at_;
        return true;
    }
    bool parse_value(value *v)
    {
        if (at_ >= s_.size()) {
            return false;
        }
        const char c = s_[at_];
        if (c == '{') {
            v->kind = value::object_v;
            ++at_;
            ws();
            // The empty object is accepted only here; after a comma the loop demands a key, so
            // {"a":1,} is refused.
            if (eat("}")) {
                return true;
            }
            for (;;) {
                std::string key;
                ws();
                if (!parse_string(&key) || v->fields.count(key) != 0) {
                    return false;
                }
                ws();
                if (!eat(":")) {
                    return false;
                }
                ws();
                // The entry is created before its value is parsed, so a failure leaves it partly
                // filled.
                if (!parse_value(&v->fields[key])) {
                    return false;
                }
                ws();
                if (eat("}")) {
                    return true;
                }
                if (!eat(",")) {
                    return false;
                }
            }
        }
        if (c == '[') {
            v->kind = value::array_v;
            ++at_;
            ws();
            if (eat("]")) {
                return true;
            }
            for (;;) {
                ws();
                // The element is parsed in place; the pointer stays valid because nested calls
                // grow the element's own items, not this vector.
                v->items.emplace_back();
                if (!parse_value(&v->items.back())) {
                    return false;
                }
                ws();
                if (eat("]")) {
                    return true;
                }
                if (!eat(",")) {
                    return false;
                }
            }
        }
        if (c == '"') {
            v->kind = value::string_v;
            return parse_string(&v->text);
        }
        if (eat("true")) {
            v->kind = value::bool_v;
            v->b = true;
            return true;
        }
        if (eat("false")) {
            v->kind = value::bool_v;
            // b keeps its default, false.
            return true;
        }
        if (eat("null")) {
            v->kind = value::null_v;
            return true;
        }
        const char *start = s_.c_str() + at_;
        char *end = nullptr;
        v->number = strtod(start, &end);
        // The test of the first character refuses "+1", ".5" and "inf", which strtod alone would
        // take; end == start catches a lone minus.
        if (end == start || (c != '-' && (c < '0' || c > '9'))) {
            return false;
        }
        v->kind = value::number_v;
        at_ += static_cast<size_t>(end - start);
        return true;
    }

    // Held by reference, so the text must outlive the reader.
    const std::string &s_;
    size_t at_ = 0;
};

inline bool parse(const std::string &text, value *out, std::string *why)
{
    return reader(text).parse(out, why);
}

}  // namespace jsonl
