// The JSON writer of the host tool's --json outputs.
#include "pack_json.h"

#include <cinttypes>
#include <cstdio>

#include "pack_util.h"

// Builds JSON text in out_ through chained calls, with before_value settling the separator ahead
// of a key or value. The first_ stack holds a flag for each open bracket, and after_key_ ties a
// key to the value that follows it. Each begin call needs its matching end, and inside an object a
// value needs a key call just before it.
void json_writer::before_value()
{
    // A value right after its key takes no comma: key("a"), num(1), key("b") gives "a": 1, "b": in
    // the text.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (!first_.empty()) {
        if (!first_.back()) {
            out_ += ", ";
        }
        first_.back() = false;
    }
}

json_writer &json_writer::begin_object()
{
    before_value();
    out_ += '{';
    first_.push_back(true);
    return *this;
}

json_writer &json_writer::end_object()
{
    out_ += '}';
    // The enclosing level's flag was already cleared when this object began, so a following member
    // gets its comma.
    first_.pop_back();
    return *this;
}

json_writer &json_writer::begin_array()
{
    before_value();
    out_ += '[';
    first_.push_back(true);
    return *this;
}

json_writer &json_writer::end_array()
{
    out_ += ']';
    first_.pop_back();
    return *this;
}

json_writer &json_writer::key(const char *name)
{
    before_value();
    out_ += json_text(name, std::string(name).size());
    out_ += ": ";
    after_key_ = true;
    return *this;
}

json_writer &json_writer::str(const std::string &text)
{
    before_value();
    out_ += json_text(text);
    return *this;
}

json_writer &json_writer::str(const char *text, size_t max_len)
{
    before_value();
    out_ += json_text(text, max_len);
    return *this;
}

json_writer &json_writer::str_or_null(const std::string &text)
{
    // Both branches run before_value themselves, so it must not be called here too.
    return text.empty() ? null() : str(text);
}

json_writer &json_writer::num(long long value)
{
    before_value();
    out_ += std::to_string(value);
    return *this;
}

json_writer &json_writer::unum(unsigned long long value)
{
    before_value();
    out_ += std::to_string(value);
    return *this;
}

json_writer &json_writer::fixed(double value, int decimals)
{
    char buf[64];
    snprintf(buf, sizeof buf, "%.*f", decimals, value);
    before_value();
    out_ += buf;
    return *this;
}

json_writer &json_writer::hex32(uint32_t value)
{
    char buf[16];
    // Quotes, 0x and eight digits make 12 characters: 0x1A2B becomes "0x00001a2b".
    snprintf(buf, sizeof buf, "\"0x%08" PRIx32 "\"", value);
    before_value();
    out_ += buf;
    return *this;
}

json_writer &json_writer::boolean(bool value)
{
    before_value();
    out_ += value ? "true" : "false";
    return *this;
}

json_writer &json_writer::null()
{
    before_value();
    out_ += "null";
    return *this;
}

void json_print_line(const json_writer &w)
{
    fwrite(w.text().data(), 1, w.text().size(), stdout);
    fputc('\n', stdout);
}
