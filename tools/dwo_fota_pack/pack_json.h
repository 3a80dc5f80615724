// The JSON writer of the host tool's --json outputs (docs/json.md): one object per line, members
// separated by ", " and keys by ": ", strings escaped by json_text. Commas and brackets are the
// writer's business, so a renderer states only keys and values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class json_writer {
public:
    json_writer &begin_object();
    json_writer &end_object();
    json_writer &begin_array();
    json_writer &end_array();
    // The key of the next member of the object being written.
    json_writer &key(const char *name);

    json_writer &str(const std::string &text);
    json_writer &str(const char *text, size_t max_len);  // up to a NUL
    // A string, or null when `text` is empty.
    json_writer &str_or_null(const std::string &text);
    json_writer &num(long long value);
    json_writer &unum(unsigned long long value);
    // A number written with `decimals` digits after the point ("%.1f").
    json_writer &fixed(double value, int decimals);
    // A 32-bit value as the string "0x%08x".
    json_writer &hex32(uint32_t value);
    json_writer &boolean(bool value);
    json_writer &null();

    const std::string &text() const { return out_; }

private:
    void before_value();
    std::string out_;
    std::vector<bool> first_;  // per open object or array: no member written yet
    bool after_key_ = false;
};

// Prints the writer's text and a newline on standard output.
void json_print_line(const json_writer &w);
