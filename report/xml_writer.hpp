#pragma once
// A forward-only XML writer that streams straight to an std::ostream. It owns
// the whole layout (declaration, line breaks, four-space indentation, the
// empty-element form) and the escaping, so its output is always ASCII.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace report {

class xml_element_t;

// Writes text with the report's escaping: '"', '&', '<' and '>' as entities,
// printable ASCII, LF and CR as themselves, and every other byte (and '^',
// '`', '\\') as a backslash, 'x' and two lowercase hex digits.
void xml_escape(std::ostream& out, const std::string& text);

class xml_writer_t {
public:
    // Writes the XML declaration line at once.
    explicit xml_writer_t(std::ostream& stream);
    xml_writer_t(const xml_writer_t&) = delete;
    xml_writer_t& operator=(const xml_writer_t&) = delete;

    // A complete element holding only character data, on one line.
    void write_text_element(const std::string& name, const std::string& value);
    void write_text_element(const std::string& name, const char* value);
    void write_text_element(const std::string& name, std::uint32_t value);
    void write_text_element(const std::string& name, std::uint16_t value);
    void write_text_element(const std::string& name, std::int32_t value);

private:
    friend class xml_element_t;

    std::ostream& stream_;
    unsigned indent_ = 4;
    std::vector<xml_element_t*> open_;  // innermost last; not owned
    std::string line_;                  // a text element laid out before it is written
};

// An element handle. Destroying it ends the element, so leaving a scope (also
// by an exception) keeps the document well-formed.
class xml_element_t {
public:
    xml_element_t(xml_writer_t& writer, std::string name, std::optional<std::string> prefix = std::nullopt);
    ~xml_element_t();
    xml_element_t(const xml_element_t&) = delete;
    xml_element_t& operator=(const xml_element_t&) = delete;

    void start();
    // Valid only right after start() or another attribute; not checked.
    void attribute(const std::optional<std::string>& prefix, const std::string& name, const std::string& value);
    void attribute(const std::string& name, const std::string& value) { attribute(std::nullopt, name, value); }
    // Ends the element when it is the innermost open one; otherwise nothing.
    void end();

private:
    friend class xml_writer_t;

    void write_qualified_name();
    void close_start_tag();

    bool start_tag_open_ = true;
    xml_writer_t& writer_;
    std::string name_;
    std::optional<std::string> prefix_;
    unsigned depth_ = 0;
    bool has_children_ = false;
};

}  // namespace report
